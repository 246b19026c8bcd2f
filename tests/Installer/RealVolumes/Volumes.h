#pragma once
// Real file systems for the tests: sparse image files made with the file system's own mkfs,
// attached to loop devices and mounted in the test program's private mount namespace, so that a
// program that dies leaves no mount and no device behind.
#include <string>

namespace RealVolumes {

// Moves this process (which must not run threads yet) into a mount namespace of its own whose
// mounts reach no other; false, with the reason, when it cannot (not root).
bool EnterPrivateMounts(std::string& why);

// What this machine lacks to make and mount the file system ("btrfs", "xfs", "ext4"; none: only
// to attach loop devices and serve FUSE); empty when nothing.
std::string MissingFor(const std::string& type);

// A sparse image of the file system at path, as small as the file system allows.
void MakeImage(const std::string& type, const std::string& path);

// A copy that keeps the holes of the file: an image costs only what was written to it.
void CopySparse(const std::string& from, const std::string& to);

// A loop device on a file, detached once it is closed and nothing mounts it.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& file);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return m_path; }

private:
    int m_device = -1;
    std::string m_path;
};

// The file system of a file mounted on an empty folder until destruction.
class MountedImage {
public:
    MountedImage(const std::string& type, const std::string& file, const std::string& folder);
    ~MountedImage();
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

private:
    LoopDevice m_loop;
    std::string m_folder;
};

}  // namespace RealVolumes
