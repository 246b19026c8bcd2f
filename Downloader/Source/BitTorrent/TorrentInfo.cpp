/*
 * Turns the bytes of a bencoded download description into a TorrentInfo record and derives values
 * from it. Read first fills the fields through ReadFields, which refuses a malformed structure,
 * and then CheckConsistency compares the piece length, the digests and the file lengths. The raw
 * bytes of the "info" value are kept beside the decoded fields, because InfoHash is taken over
 * them. File paths are held with backslashes between components; ResolveStoragePaths later splits
 * them again and puts them under a folder. The server URL expansion and the compact peer decoding
 * stand apart and need no record.
 */
#include "BitTorrent/TorrentInfo.h"

#include <cstdlib>
#include <limits>

#include "BitTorrent/Bencode.h"
#include "Glue/DownloaderUtil.h"

namespace {

// A value of another type reads as empty text, so a key with the wrong type clears its field
// rather than failing the read.
std::string TextOf(const BencodeValue& value) {
    return value.GetType() == BencodeType::String ? value.Text() : std::string();
}

int64_t IntegerOf(const BencodeValue& value) {
    return value.GetType() == BencodeType::Integer ? value.Integer() : 0;
}

// Keeps the low 32 bits instead of clamping: 4294967295 becomes -1 and 4294967297 becomes 1.
int32_t Low32(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// An absent key leaves the field as it was, which lets the defaults set by Reset survive; a
// present key of the wrong type overwrites it with empty text. ReadInt32 and ReadBool follow the
// same rule with 0 and false.
void ReadText(const BencodeValue& top, const char* key, std::string& field) {
    if (const BencodeValue* value = top.Find(key)) {
        field = TextOf(*value);
    }
}

void ReadInt32(const BencodeValue& top, const char* key, int32_t& field) {
    if (const BencodeValue* value = top.Find(key)) {
        field = Low32(IntegerOf(*value));
    }
}

void ReadBool(const BencodeValue& top, const char* key, bool& field) {
    if (const BencodeValue* value = top.Find(key)) {
        field = IntegerOf(*value) != 0;
    }
}

DirectServer MakeServer(const std::string& url, int32_t firstPiece, int32_t lastPiece) {
    DirectServer server;
    server.url = url;
    Downloader::SplitUrl(url, server.scheme, server.host, server.path);
    server.firstPiece = firstPiece;
    server.lastPiece = lastPiece;
    return server;
}

// Adds to the servers already in the record. An entry that lacks a key or has one of the wrong
// type is skipped, and the rest of the list still counts.
void ReadServerList(const BencodeValue& top, TorrentInfo& info) {
    const BencodeValue* list = top.Find("server list");
    if (!list || list->GetType() != BencodeType::List) {
        return;
    }
    for (const BencodeValue& entry : *list->GetList()) {
        const BencodeValue* begin = entry.Find("begin");
        const BencodeValue* end = entry.Find("end");
        const BencodeValue* url = entry.Find("url");
        if (begin && end && url && begin->GetType() == BencodeType::Integer && end->GetType() == BencodeType::Integer &&
            url->GetType() == BencodeType::String) {
            info.servers.push_back(MakeServer(url->Text(), Low32(begin->Integer()), Low32(end->Integer())));
        }
    }
}

// One "files" entry; false when it is malformed or names a path outside the folder.
bool ReadFileEntry(const BencodeValue& entry, TorrentFileEntry& file) {
    const BencodeValue* path = entry.Find("path");
    if (entry.GetType() != BencodeType::Dictionary || !path || path->GetType() != BencodeType::List) {
        return false;
    }
    if (const BencodeValue* length = entry.Find("length")) {
        file.length = IntegerOf(*length);
    }
    std::vector<std::string> components;
    for (const BencodeValue& component : *path->GetList()) {
        // A component that is not text becomes empty here, and the check below refuses empty
        // components.
        components.push_back(TextOf(component));
        if (!IsSafePathElement(components.back())) {
            return false;
        }
    }
    if (components.empty() || file.length < 0) {
        return false;
    }
    for (size_t i = 0; i < components.size(); ++i) {
        // Components "data" and "a.bin" become "data\a.bin". Since a component with a backslash
        // was refused above, splitting at backslashes later gives back exactly these components.
        file.path += (i ? "\\" : "") + components[i];
    }
    return true;
}

// The bytes of the top-level "info" value (the last one when the key repeats); the dictionary's
// entries start at position.
std::string RawInfoValue(const char* data, size_t position, size_t end) {
    std::string raw;
    while (position < end && data[position] != 'e') {
        BencodeValue key = Bencode::DecodeString(data, position, end);
        // The key has been consumed, so this is where its value begins; Decode then moves position
        // just past the value. For "d4:infodee" the walk starts at 1, start is 7, position ends at
        // 9 and the result is "de". Copying the slice keeps keys and ordering that the record has
        // no fields for.
        size_t start = position;
        if (key.GetType() == BencodeType::None || Bencode::Decode(data, position, end).GetType() == BencodeType::None) {
            break;
        }
        if (key.Text() == "info") {
            raw.assign(data + start, position - start);
        }
    }
    return raw;
}

// Why the pieces, their length and the files' lengths contradict one another; null when they agree.
const char* CheckConsistency(const TorrentInfo& info) {
    // This test must precede the division below, which would otherwise divide by zero.
    if (info.pieceLength <= 0) {
        return "the piece length is not above 0";
    }
    // The wire's offsets and the storage count a piece's bytes in 32 bits.
    if (info.pieceLength > int64_t(std::numeric_limits<uint32_t>::max())) {
        return "the piece length is more than a 32-bit count holds";
    }
    if (info.pieces.size() % kPieceDigestSize != 0) {
        return "\"pieces\" is not a whole number of 20-byte digests";
    }
    int64_t total = 0;
    for (const TorrentFileEntry& file : info.files) {
        // Compares against the room left, because adding first could overflow the signed total. It
        // relies on lengths not being negative, which ReadFields has already enforced.
        if (file.length > std::numeric_limits<int64_t>::max() - total) {
            return "the files' lengths add up to more than a 64-bit count holds";
        }
        total += file.length;
    }
    // Rounds up, as the last piece may be short: 2500 bytes in pieces of 1000 need 2 + 1 = 3
    // digests, or 60 bytes of "pieces". Files with no bytes at all need no digest.
    const uint64_t expected = uint64_t(total / info.pieceLength) + (total % info.pieceLength != 0 ? 1 : 0);
    if (info.pieces.size() / kPieceDigestSize != expected) {
        return "the number of piece digests does not match the files' length";
    }
    return nullptr;
}

bool Refuse(std::string& error, const char* reason) {
    error = reason;
    return false;
}

// The record's fields, and the refusals of a malformed structure.
bool ReadFields(const char* data, size_t length, TorrentInfo& info, std::string& error) {
    if (length == 0) {
        return Refuse(error, "the file is empty");
    }
    size_t position = 1;  // the first byte is taken for the 'd'
    BencodeValue top = Bencode::DecodeDictionaryEntries(data, position, length);
    if (top.GetType() != BencodeType::Dictionary) {
        return Refuse(error, "the file is not a bencoded dictionary");
    }
    ReadText(top, "announce", info.announce);
    ReadInt32(top, "creation date", info.creationDate);
    ReadText(top, "launch target", info.launchTarget);
    ReadInt32(top, "autolaunch", info.autolaunch);
    ReadText(top, "download label", info.downloadLabel);
    ReadText(top, "done label", info.doneLabel);
    ReadInt32(top, "show eula", info.showEula);
    ReadInt32(top, "choose path", info.choosePath);
    ReadText(top, "direct download", info.directDownload);
    ReadText(top, "notes url", info.notesUrl);
    ReadText(top, "locale", info.locale);
    ReadBool(top, "disable p2p", info.disableP2P);
    ReadBool(top, "ignore root", info.ignoreRoot);
    // These servers come before those of "server list" in the record. The text gives no piece
    // range, so each gets 0 and -1 as its bounds.
    if (top.Find("direct download")) {
        for (const std::string& url : ExpandServerUrls(info.directDownload)) {
            info.servers.push_back(MakeServer(url, 0, -1));
        }
    }
    ReadServerList(top, info);
    ReadInt32(top, "download type", info.downloadType);
    const BencodeValue* alignment = top.Find("alignment length");
    info.alignmentLength = alignment ? IntegerOf(*alignment) : 0;

    const BencodeValue* infoValue = top.Find("info");
    if (!infoValue || infoValue->GetType() != BencodeType::Dictionary) {
        return Refuse(error, "\"info\" is missing or not a dictionary");
    }
    info.infoBytes = RawInfoValue(data, 1, length);
    ReadText(*infoValue, "name", info.name);
    ReadText(*infoValue, "pieces", info.pieces);
    if (const BencodeValue* pieceLength = infoValue->Find("piece length")) {
        info.pieceLength = IntegerOf(*pieceLength);
    }
    const BencodeValue* chunk = top.Find("chunk length");
    info.chunkLength = chunk ? IntegerOf(*chunk) : 0;
    // An absent, non-integer or zero chunk length falls back to the piece length, so "piece
    // length" has to be read before this point.
    if (info.chunkLength == 0) {
        info.chunkLength = info.pieceLength;
    }
    if (info.pieces.size() / kPieceDigestSize > UINT32_MAX) {
        return Refuse(error, "more pieces than a 32-bit count holds");
    }
    // The division drops a partial digest at the end; CheckConsistency refuses such a record
    // afterwards.
    info.pieceCount = static_cast<uint32_t>(info.pieces.size() / kPieceDigestSize);

    if (const BencodeValue* files = infoValue->Find("files")) {
        if (files->GetType() != BencodeType::List) {
            return Refuse(error, "\"files\" is not a list");
        }
        for (const BencodeValue& entry : *files->GetList()) {
            TorrentFileEntry file;
            if (!ReadFileEntry(entry, file)) {
                return Refuse(error, "a file entry is malformed, has a negative length or leaves the folder");
            }
            info.files.push_back(file);
        }
        // The multi-file form leaves totalLength alone; in a fresh record EncodeCanonicalInfo
        // tells the two forms apart by that.
        return true;
    }
    const BencodeValue* total = infoValue->Find("length");
    info.totalLength = total ? IntegerOf(*total) : 0;
    // The single file is stored under its name, so the name must be one safe component.
    if (!IsSafePathElement(info.name) || info.totalLength < 0) {
        return Refuse(error, "the single file's name or length is not usable");
    }
    info.files.push_back(TorrentFileEntry{info.name, info.totalLength});
    return true;
}

}  // namespace

// With -1 in these two fields, a key missing from the file can be told from one stored as 0.
void TorrentInfo::Reset() {
    *this = TorrentInfo();
    choosePath = -1;
    autolaunch = -1;
}

bool TorrentInfo::Read(const char* data, size_t length, TorrentInfo& info) {
    std::string error;
    return Read(data, length, info, error);
}

// Does not reset info: absent keys keep their old values, and servers and files are appended, so
// pass a fresh or Reset record. After a refusal, info still holds whatever was read before it, and
// error holds the reason.
bool TorrentInfo::Read(const char* data, size_t length, TorrentInfo& info, std::string& error) {
    if (!ReadFields(data, length, info, error)) {
        return false;
    }
    if (const char* reason = CheckConsistency(info)) {
        return Refuse(error, reason);
    }
    return true;
}

// The bytes as read take precedence, because the hash must cover the dictionary exactly as the
// file had it. Encoding again writes only the fields known here and would change the hash if the
// file had others.
std::string TorrentInfo::EncodeInfo(const TorrentInfo& info) {
    return info.infoBytes.empty() ? EncodeCanonicalInfo(info) : info.infoBytes;
}

std::string TorrentInfo::InfoHash(const TorrentInfo& info) {
    return Downloader::Sha1OfText(EncodeInfo(info));
}

// Builds the "info" dictionary from the fields for a record without raw bytes. Bencoding wants
// dictionary keys in sorted order, so the order of the appends matters: "files" or "length", then
// "name", "piece length" and "pieces".
std::string TorrentInfo::EncodeCanonicalInfo(const TorrentInfo& info) {
    using Bencode::EncodeInteger;
    using Bencode::EncodeString;
    std::string out = "d";
    if (info.totalLength == 0) {
        out += EncodeString("files") + "l";
        for (const TorrentFileEntry& file : info.files) {
            out += "d" + EncodeString("length") + EncodeInteger(file.length) + EncodeString("path") + "l";
            for (const std::string& component : Downloader::SplitText(file.path, '\\')) {
                out += EncodeString(component);
            }
            // The first 'e' closes the path list, the second the file's dictionary.
            out += "ee";
        }
        out += "e" + EncodeString("name") + EncodeString(info.name);
    } else {
        out +=
            EncodeString("length") + EncodeInteger(info.totalLength) + EncodeString("name") + EncodeString(info.name);
    }
    out += EncodeString("piece length") + EncodeInteger(info.pieceLength) + EncodeString("pieces") +
           EncodeString(info.pieces) + "e";
    return out;
}

// Accepts one path component. Separators would let it span several levels, ".." would climb out of
// the folder, and a colon has a meaning of its own in Windows paths.
bool IsSafePathElement(const std::string& element) {
    if (element.empty() || element == "." || element == "..") {
        return false;
    }
    for (char c : element) {
        // The cast matters where char is signed: bytes from 128 up, as in UTF-8 names, would
        // otherwise compare as negative and be refused.
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 32) {
            return false;
        }
    }
    return true;
}

// Folder "C:/Games/" and file "data\a.bin" give "C:/Games/data/a.bin". A folder that is empty or
// made of slashes alone is refused, since the results would start at the root.
bool ResolveStoragePaths(const std::string& folder, const TorrentInfo& info, std::vector<TorrentFileEntry>& resolved) {
    std::string base = folder;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) {
        base.pop_back();
    }
    if (base.empty()) {
        return false;
    }
    std::vector<TorrentFileEntry> out;
    for (const TorrentFileEntry& file : info.files) {
        std::string path = base;
        for (const std::string& component : Downloader::SplitText(file.path, '\\')) {
            if (!IsSafePathElement(component)) {
                return false;
            }
            path += "/" + component;
        }
        out.push_back(TorrentFileEntry{path, file.length});
    }
    // Assigned only once every path has passed, so a failure leaves the caller's list unchanged.
    resolved = std::move(out);
    return true;
}

std::vector<std::string> ExpandServerUrls(const std::string& text) {
    static const std::string kDigits = "0123456789.";
    constexpr unsigned long kMaxRangeUrls = 1024;
    std::vector<std::string> urls;
    unsigned long ranged = 0;  // URLs the ranges made so far, of the whole text
    for (const std::string& part : Downloader::SplitText(text, '|')) {
        size_t slash = part.size() > 8 ? part.find('/', 8) : std::string::npos;
        size_t open = part.size() > 8 ? part.find('[', 8) : std::string::npos;
        size_t close = open == std::string::npos ? std::string::npos : part.find(']', open);
        // Both brackets must lie before that slash, with only digits and dots between index 8 and
        // the opening one; brackets in a path or after a host name therefore do not trigger
        // expansion.
        bool expand = part.compare(0, 7, "http://") == 0 && part.size() > 8 &&
                      kDigits.find(part[8]) != std::string::npos && slash != std::string::npos &&
                      open != std::string::npos && open < slash && close != std::string::npos && close < slash &&
                      part.find_first_not_of(kDigits, 8) >= open;
        if (!expand) {
            urls.push_back(part);
            continue;
        }
        std::string head = part.substr(0, open);
        std::string tail = part.substr(slash);
        for (const std::string& range : Downloader::SplitText(part.substr(open + 1, close - open - 1), ',')) {
            std::vector<std::string> numbers = Downloader::SplitText(range, '-');
            long first = std::strtol(numbers[0].c_str(), nullptr, 10);
            long last = numbers.size() == 2 ? std::strtol(numbers[1].c_str(), nullptr, 10) : first;
            // A hostile range must not make millions of servers, nor count past the largest number,
            // and neither may many ranges together: a range that does not fit in what is left makes none.
            unsigned long span = static_cast<unsigned long>(last) - static_cast<unsigned long>(first);
            // The span is one less than the number of URLs, hence >=: 0-1023 has span 1023 and
            // uses the whole limit, after which even a single number is refused. As ranged cannot
            // pass the limit, the subtraction does not wrap. A reversed range such as 9-3 is
            // dropped by the first test, before its wrapped span matters.
            if (first > last || span >= kMaxRangeUrls - ranged) {
                continue;
            }
            ranged += span + 1;
            for (unsigned long i = 0; i <= span; ++i) {
                // Counting an offset from first, rather than stepping a long up to last, avoids
                // overflow when last is the largest long.
                urls.push_back(head + std::to_string(first + static_cast<long>(i)) + tail);
            }
        }
    }
    return urls;
}

// Each peer takes six bytes: four of IPv4 address, then two of port. Any other length is refused
// before peers is touched; an empty input succeeds and adds nothing.
bool DecodeCompactPeers(const uint8_t* bytes, size_t length, std::vector<PeerEntry>& peers) {
    if (length % 6 != 0) {
        return false;
    }
    for (size_t i = 0; i < length; i += 6) {
        PeerEntry peer;
        peer.address = std::to_string(bytes[i]) + "." + std::to_string(bytes[i + 1]) + "." +
                       std::to_string(bytes[i + 2]) + "." + std::to_string(bytes[i + 3]);
        // The port is in network byte order, high byte first: 26 and 225 give 26 * 256 + 225 =
        // 6881.
        peer.port = bytes[i + 4] * 256 + bytes[i + 5];
        peers.push_back(peer);
    }
    return true;
}
