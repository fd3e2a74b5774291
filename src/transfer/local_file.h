// The local side of a transfer: the file a download is stored into and the file an
// upload is read from, and what the user is told about either.
//
// A download is written to a hidden temporary file beside its final name and renamed
// over it only once the file body ended and every byte was written and closed, so a
// failed or interrupted download leaves no truncated file under the name. An upload
// reads a regular file opened once, and tells afterwards whether it yielded every byte
// and stayed as it was while it went.
//
// Local files are reached only through open, close, stat, lstat, fstat, faccessat,
// pathconf, fchmod, fcntl, fdopen, fsync, rename and unlink, and stdio on what fdopen
// gave: the fuzz build wraps exactly these at link time (`wrapped_calls` in
// fuzz/CMakeLists.txt), so a file call added here must join that list.
#pragma once

#include "console/shown.h"  // printable, for the names in its messages

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace tidelink {

// Longest last name component kept; a longer one is read to its end so the line stays
// in step, and is never used for a file.
constexpr std::size_t kNameMax = 4096;

// The name of a file as the device sent it.
struct DeviceName {
    std::string text;       // as sent, up to kNameMax bytes, for messages
    std::string last;       // its last component, up to kNameMax bytes
    bool overlong = false;  // the last component was longer than that
};

// One download's local file. The temporary file is known to the run's ends
// (process/end_duties.h) from its creation until its rename or removal; it is removed
// when the Download ends without finishLocal having put it in place. A file that
// cannot be made is skipped: its blocks are still taken, so that the device goes on,
// and thrown away.
struct Download {
    std::string name;
    std::string temp;
    std::FILE* file = nullptr;
    int fd = -1;               // the file's descriptor, for fsync
    bool replaces = false;     // a regular file of that name was there before
    bool skipped = false;      // no file could be made: the blocks are discarded
    int error = 0;             // first errno of a failed write, 0 while all is well
    std::uint64_t stored = 0;  // bytes of accepted blocks

    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download();
};

// Opens the temporary file for `name`, the last component of `sent`. When the name may
// not be used here (empty, hidden, with control bytes, too long, a folder, a read-only
// file, the trace's file) or the file cannot be made, says so on standard error, marks
// the Download skipped and returns false.
bool createLocal(Download& d, const DeviceName& sent, const std::string& name);

// Stores the data of one accepted block; a failed write is kept in `d.error`. A
// skipped file's data is discarded.
void store(Download& d, const unsigned char* data, std::size_t n);

// Closes the local file and puts it in place, or says why it was not kept. Returns
// whether it was kept.
bool finishLocal(Download& d);

// Whether a get of `request`, as typed, may go to the device: a name without a
// wildcard whose local file is this run's trace file is refused before the request,
// said on standard error.
bool mayRequest(const char* request);

// Whether a get of this run left a file it was sent unsaved; the run's exit status is
// then 1.
bool fileNotSaved();

// The local file of an upload, closed however the upload ends: through `file` once
// fdopen has it, else through `fd`.
struct Source {
    std::FILE* file = nullptr;
    int fd = -1;
    struct stat start {};  // as it was before the transfer began
    struct stat end {};    // as it was once the body went
    std::uint32_t size = 0;
    std::uint32_t read = 0;  // bytes the file actually yielded
    int error = 0;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();
};

// Opens `local` for an upload: a regular file of less than 4 GiB. Else says why not
// and returns false.
bool openSource(Source& src, const char* local);

// Fills `chunk` with the next `n` bytes of the file. What it cannot yield (it shrank,
// or a read failed) becomes zeros, and the reason stays in `src.error`.
void readChunk(Source& src, unsigned char* chunk, std::size_t n);

// The body has gone: notes the file as it is now and closes it.
void closeSource(Source& src);

// Tells the user when the file did not go whole or changed while it went. Returns
// whether it yielded every byte.
bool reportSent(const Source& src, const char* local);

}  // namespace tidelink
