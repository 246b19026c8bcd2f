#pragma once
// The walkthrough's sample install: an install script run through every pass of the script
// engine over a medium (a signed archive and a loose file) into a target folder.
#include <string>

// Copies the signed archive to the medium as Data.tnk, runs the sample script and prints each
// pass's outcome; true when the install committed.
bool InstallSample(const std::string& signedArchive, const std::string& medium, const std::string& target);
