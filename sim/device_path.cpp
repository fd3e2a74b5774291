/*
 * Turns the paths a command names into places under the served host root, ignoring ASCII case as
 * the handheld does. parsePath() works on text alone, giving a drive and a list of names; locate()
 * then walks those names on disk, one folder at a time, through findInFolder() and entryIn().
 * Lookups and listings share a process-wide cache of sorted folder contents, guarded by one mutex
 * and checked against the folder's stat data on each use. changeFolder() wraps a change to a
 * folder so that its cached listing can be patched instead of read again.
 */
#include "device_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace tidelink::sim {
namespace {

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The order of two names with ASCII case folded: <0, 0 or >0.
int compareFolded(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Bytes are compared unsigned, as in lessCaseBlind(): the binary search in findInFolder()
        // uses this order on a list sorted by that one, so the two must agree.
        const auto x = static_cast<unsigned char>(lower(a[i]));
        const auto y = static_cast<unsigned char>(lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // When one name is the start of the other, the shorter comes first: NOTE before NOTES.
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool lessCaseBlind(const std::string& a, const std::string& b) {
    auto cmp = [](char x, char y) {
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    };
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), cmp)) return true;
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), cmp)) return false;
    return a < b;  // a stable order for names that differ only in case
}

// What a folder's own inode says of its entries: any change to them moves its
// times, and on most file systems its size too.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    nlink_t links = 0;
    long long modified = 0;  // ns
    long long changed = 0;   // ns
    bool operator==(const Stamp&) const = default;
};

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::optional<Stamp> stampOf(const std::string& hostDir) {
    struct stat st {};
    if (stat(hostDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
#if defined(__APPLE__)
    const timespec modified = st.st_mtimespec, changed = st.st_ctimespec;
#else
    const timespec modified = st.st_mtim, changed = st.st_ctim;
#endif
    return Stamp {st.st_dev, st.st_ino, st.st_size, st.st_nlink, nanoseconds(modified), nanoseconds(changed)};
}

// A folder's visible entries, sorted case-blind, as read when its stamp was this.
// Kept so that finding one name in a folder of thousands (each upload of a `put *`
// does) costs a stat and a binary search, not a read and a sort of the folder.
struct Listing {
    // Empty until the first read, so an entry just created in the map never matches a real stamp
    // and gets filled.
    std::optional<Stamp> stamp;
    std::vector<std::string> names;
};

// Guards listings, which all devices in the process share. It is not recursive: functions that
// take it must not call each other.
std::mutex listingsMutex;
std::map<std::string, Listing> listings;

std::vector<std::string> readFolder(const std::string& hostDir) {
    std::vector<std::string> names;
    DIR* dir = opendir(hostDir.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        // Drops "." and ".." along with hidden files, so no name starting with a dot is ever
        // listed or found. A folder that cannot be opened reads as empty.
        if (entry->d_name[0] == '.') continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), lessCaseBlind);
    return names;
}

// The folder's listing, read again when its stamp has moved; null when it is no
// folder. Under listingsMutex.
const Listing* currentListing(const std::string& hostDir) {
    const std::optional<Stamp> stamp = stampOf(hostDir);
    if (!stamp) {
        listings.erase(hostDir);
        return nullptr;
    }
    Listing& listing = listings[hostDir];
    if (listing.stamp != stamp) {
        // The stamp was taken before this read. If the folder changes meanwhile and its times
        // move, the older stamp is what gets stored, and the next call reads again.
        listing.names = readFolder(hostDir);
        listing.stamp = stamp;
    }
    return &listing;
}

bool globMatch(std::string_view p, std::string_view n) {
    // Iterative '*' matching with one backtrack point: linear enough for names.
    std::size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || lower(p[pi]) == lower(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            // A star first stands for nothing, and its place is remembered. On a later mismatch it
            // takes in one more character and matching resumes right after it: for "*.TXT" and
            // "A.B.TXT", the first dot fails at B, so the star grows until it covers "A.B".
            starP = pi++;
            starN = ni;
        } else if (starP != std::string_view::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Names are separated, not terminated, so a drive's root shows as "B:\" and a folder as
// "B:\geoworks\document", with no closing backslash.
std::string showPath(const DevicePath& path) {
    std::string out {path.drive, ':', '\\'};
    for (std::size_t i = 0; i < path.names.size(); ++i) {
        if (i > 0) out += '\\';
        out += path.names[i];
    }
    return out;
}

bool validName(std::string_view name, bool wildcard) {
    // Refusing a leading dot keeps out names that readFolder() would hide, so a file cannot be
    // created that the device then fails to find.
    if (name.empty() || name.size() > kMaxName || name.front() == '.') return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '"':
            case '<':
            case '>':
            case '|':
            // A semicolon ends every reply, so a name holding one would cut short the reply that
            // shows it.
            case ';':
                return false;
            case '*':
            case '?':
                if (!wildcard) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

// Resolves text against cwd without touching the disk. From B:\geoworks, "..\NOTES.TXT" gives
// B:\NOTES.TXT. On any error the returned path is cwd itself.
Parsed parsePath(const DevicePath& cwd, std::string_view text, bool wildcardLast) {
    Parsed out {PathStatus::kOk, cwd};
    std::size_t pos = 0;
    if (text.size() >= 2 && text[1] == ':') {
        char d = text[0];
        if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
        if (d < 'A' || d > 'Z') return {PathStatus::kInvalidName, cwd};
        out.path.drive = d;
        // There is no current directory per drive: "C:DOCS" and "C:\DOCS" both mean C:\DOCS, and
        // "C:" alone is the drive's root.
        out.path.names.clear();
        pos = 2;
    } else if (!text.empty() && text[0] == '\\') {
        out.path.names.clear();
    }

    std::vector<std::string_view> names;
    while (pos <= text.size()) {
        std::size_t end = text.find('\\', pos);
        if (end == std::string_view::npos) end = text.size();
        // Empty pieces are skipped, so leading, doubled and trailing backslashes do no harm. The
        // loop ends because pos moves one past the end after the last piece.
        if (end > pos) names.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string_view name = names[i];
        if (name == ".") continue;
        if (name == "..") {
            if (out.path.names.empty()) return {PathStatus::kAboveRoot, cwd};
            out.path.names.pop_back();
            continue;
        }
        // Tested before validName(), which also refuses long names, so that length gets its own
        // status.
        if (name.size() > kMaxName) return {PathStatus::kTooLong, cwd};
        // Wildcards are accepted in the last piece only, and only if the caller asked for them.
        if (!validName(name, wildcardLast && i + 1 == names.size())) {
            return {PathStatus::kInvalidName, cwd};
        }
        out.path.names.emplace_back(name);
    }
    return out;
}

std::vector<std::string> listFolder(const std::string& hostDir) {
    const std::lock_guard<std::mutex> hold(listingsMutex);
    const Listing* listing = currentListing(hostDir);
    // Returns a copy, since the cached list may change once the lock is released.
    return listing != nullptr ? listing->names : std::vector<std::string> {};
}

std::string findInFolder(const std::string& hostDir, std::string_view name) {
    const std::lock_guard<std::mutex> hold(listingsMutex);
    const Listing* listing = currentListing(hostDir);
    if (listing == nullptr) return "";
    // Names equal but for case sit together in the case-blind order.
    auto at = std::lower_bound(listing->names.begin(), listing->names.end(), name,
                               [](const std::string& a, std::string_view b) { return compareFolded(a, b) < 0; });
    std::string found;
    for (; at != listing->names.end() && compareFolded(*at, name) == 0; ++at) {
        // An exact spelling wins; otherwise the first match in sorted order is kept. With
        // NOTES.TXT and Notes.txt on disk, "Notes.txt" finds itself and "notes.txt" finds
        // NOTES.TXT.
        if (*at == name) return *at;
        if (found.empty()) found = *at;
    }
    return found;
}

// Runs change() with the mutex held, so change() must not call listFolder(), findInFolder(),
// locate() or this function.
bool changeFolder(const std::string& hostDir, const std::function<bool()>& change, const std::string& added,
                  const std::string& removed) {
    const std::lock_guard<std::mutex> hold(listingsMutex);
    auto it = listings.find(hostDir);
    // Must be judged before the change, which moves the stamp itself. A listing that was already
    // out of date cannot be patched and is dropped, to be read at the next lookup.
    const bool current = it != listings.end() && stampOf(hostDir) == it->second.stamp;
    const bool done = change();
    if (!current) {
        if (it != listings.end()) listings.erase(it);
        return done;
    }
    std::vector<std::string>& names = it->second.names;
    if (done && !removed.empty() && removed[0] != '.') {
        names.erase(std::remove(names.begin(), names.end(), removed), names.end());
    }
    // The name may be there already, when a file was replaced; a second copy would show up twice
    // in listings.
    if (done && !added.empty() && added[0] != '.' && std::find(names.begin(), names.end(), added) == names.end()) {
        names.insert(std::upper_bound(names.begin(), names.end(), added, lessCaseBlind), added);
    }
    // Taken after the change, so the next lookup accepts the patched list without reading the
    // folder.
    it->second.stamp = stampOf(hostDir);
    return done;
}

// Each name is replaced by its spelling on disk as the walk goes down. A missing last name still
// gives kOk, with kind kMissing and the host path where it would be created; a missing earlier
// name gives kNotFound.
Located locate(const std::string& root, const DevicePath& path) {
    Located out;
    out.path.drive = path.drive;
    out.hostParent = root;
    out.host = root + "/" + std::string(1, path.drive);

    struct stat st {};
    // lstat does not follow links, so a drive letter that is a symbolic link counts as no drive.
    if (path.drive < 'A' || path.drive > 'Z' || lstat(out.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.status = PathStatus::kNoDrive;
        return out;
    }
    out.kind = Kind::kDirectory;

    for (std::size_t i = 0; i < path.names.size(); ++i) {
        const std::string& wanted = path.names[i];
        const bool last = i + 1 == path.names.size();
        const std::string found = findInFolder(out.host, wanted);
        if (found.empty()) {
            // out.host is still the folder that was searched, which becomes the parent of the name
            // to be created.
            out.hostParent = out.host;
            if (!last) {
                out.status = PathStatus::kNotFound;
                return out;
            }
            out.path.names.push_back(wanted);
            out.host += "/" + wanted;
            out.kind = Kind::kMissing;
            return out;
        }
        out = entryIn(out, found);
        if (out.status != PathStatus::kOk) return out;
        // A file cannot have names below it. This also catches an entry that vanished between the
        // lookup and entryIn().
        if (!last && out.kind != Kind::kDirectory) {
            out.status = PathStatus::kNotFound;
            return out;
        }
    }
    return out;
}

Located entryIn(const Located& folder, const std::string& name) {
    Located out;
    out.path = folder.path;
    out.path.names.push_back(name);
    out.hostParent = folder.host;
    out.host = folder.host + "/" + name;
    struct stat st {};
    if (lstat(out.host.c_str(), &st) != 0) {
        out.kind = Kind::kMissing;
    } else if (S_ISLNK(st.st_mode)) {
        // Links are refused, not followed, and locate() stops here, so nothing beyond a link is
        // reached by name.
        out.status = PathStatus::kDenied;
    } else {
        out.kind = S_ISDIR(st.st_mode) ? Kind::kDirectory : S_ISREG(st.st_mode) ? Kind::kFile : Kind::kOther;
    }
    return out;
}

bool matchPattern(std::string_view pattern, std::string_view name) {
    if (globMatch(pattern, name)) return true;
    // DOS: "NAME.*" also names NAME itself.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" && name.find('.') == std::string_view::npos) {
        // "README.*" fails on README at the dot, then matches as "README"; likewise "*.*" is
        // retried as "*" and so takes names without an extension.
        return globMatch(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

}  // namespace tidelink::sim
