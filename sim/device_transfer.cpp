// The device's side of both transfers: XF, the download it sends and the
// upload it receives, block by block, with the faults it is told to inject.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "crc.h"
#include "device.h"
#include "frame.h"
#include "host_files.h"

namespace tidelink::sim {
namespace {

constexpr std::uint8_t kDownload = 0x04;
constexpr std::uint8_t kUpload = 0x01;
constexpr std::uint8_t kXfFirst = 0x06;   // first byte of a download; the host ignores it
constexpr std::uint8_t kNameLead = 0x00;  // byte before an announced name; ignored too
constexpr std::uint8_t kNoMoreFiles = 0x00;
constexpr std::uint8_t kRefuse = 0x00;
constexpr std::uint8_t kGiveUp = 0x00;  // a block verdict that is neither accept nor reject: the host gives up
// The size travels as 32 bits; the host counts what remains of it unsigned, down to 0.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFF;

// A download ended early because the host did not answer as a host must.
struct Abandon {
    std::string why;
};

bool hasWildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// Reads up to n bytes and returns how many came; a file that shrank reads
// short, and the rest is filled with zeros so the block can still go out.
std::size_t readChunk(int fd, std::uint8_t* data, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, data + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    std::memset(data + got, 0, n - got);
    return got;
}

}  // namespace

// XF: the direction byte and the name up to its 0x00, then the exchange.
std::string Device::transfer(const Fields&) {
    std::uint8_t direction = line_->peekByte();
    if (direction == kEsc) return "";
    line_->readByte();
    std::string name;
    bool tooLong = false;
    if (!readField(name, 0x00, tooLong)) return "";
    if (direction != kDownload && direction != kUpload) {
        stats_.skippedBytes += 4 + name.size();
        return "";
    }
    if (tooLong) name.clear();  // refused below: no such file, no such name
    afterXf_ = true;
    try {
        if (direction == kDownload)
            download(name);
        else
            upload(name);
    } catch (const Abandon& abandon) {
        protocolError(abandon.why);
    }
    writeStats();
    return "";
}

// The next byte the host owes the sender. An ESC means the host has left the
// transfer for a new command: stop, and leave it for the command reader.
std::uint8_t Device::expectFromHost() {
    if (line_->peekByte() == kEsc) throw Abandon {"command in the middle of a download"};
    return line_->readByte();
}

namespace {

// The files a download request names, in the order they go: the one file, or each
// match of a pattern in its folder. One listing for all matches: a folder of
// thousands of files is offered as soon as it is read, not listed again for each one.
std::vector<Located> requestedFiles(const std::string& root, const DevicePath& cwd, const std::string& request,
                                    Line& line) {
    std::vector<Located> files;
    Parsed parsed = parsePath(cwd, request, true);
    if (request.empty() || parsed.status != PathStatus::kOk || parsed.path.names.empty()) return files;
    const std::string pattern = parsed.path.names.back();
    if (!hasWildcard(pattern)) {
        Located one = locate(root, parsed.path);
        if (one.status == PathStatus::kOk && one.kind == Kind::kFile) files.push_back(one);
        return files;
    }
    DevicePath folder = parsed.path;
    folder.names.pop_back();
    Located dir = locate(root, folder);
    if (dir.status != PathStatus::kOk || dir.kind != Kind::kDirectory) return files;
    std::size_t seen = 0;
    for (const std::string& name : listFolder(dir.host)) {
        if (++seen % 256 == 0) line.checkStop();
        if (!matchPattern(pattern, name)) continue;
        Located one = entryIn(dir, name);
        if (one.status == PathStatus::kOk && one.kind == Kind::kFile) files.push_back(one);
    }
    return files;
}

}  // namespace

void Device::download(const std::string& request) {
    const std::vector<Located> files = requestedFiles(config_.root, cwd_, request, *line_);
    line_->writeByte(kXfFirst);
    for (const Located& file : files) {
        FileCloser in {open(file.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        struct stat st {};
        if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
            continue;
        }
        const std::string name = config_.fullNames ? showPath(file.path) : file.path.names.back();
        line_->writeByte(kAccept);  // a file follows
        line_->writeByte(kNameLead);
        line_->write(name);
        line_->writeByte(0x00);
        if (expectFromHost() != kAccept) {
            throw Abandon {"file announcement answered with a byte other than 0xFF"};
        }
        const auto size = static_cast<std::uint32_t>(st.st_size);
        if (sendBody(in.fd, size)) {
            ++stats_.filesSent;
        } else {
            ++stats_.filesSentShort;
            std::fprintf(stderr,
                         "omnigo-sim: %s shrank while it was sent: zeros went in place of what was missing of its "
                         "%u bytes, and the end-of-transfer word said the body is bad\n",
                         file.host.c_str(), static_cast<unsigned>(size));
        }
    }
    line_->writeByte(kNoMoreFiles);
}

// Sends a file body of size bytes from fd. The announced size holds whatever the
// file does meanwhile, so the line stays in step; a file that yields less is made
// up with zeros and marked bad by a nonzero end-of-transfer word, the framing's one
// way to say so. False in that case.
bool Device::sendBody(int fd, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) line_->writeByte(static_cast<std::uint8_t>(size >> (8 * i)));
    std::uint8_t chunk[kChunkSize];
    std::uint32_t remaining = size;
    bool whole = true;
    while (remaining > 0) {
        const std::size_t n = remaining < kChunkSize ? remaining : kChunkSize;
        whole = readChunk(fd, chunk, n) == n && whole;
        sendBlock(chunk, n);
        remaining -= static_cast<std::uint32_t>(n);
    }
    const std::uint8_t endWord = whole ? 0x00 : 0xFF;
    line_->writeByte(endWord);  // end-of-transfer word, both bytes alike
    line_->writeByte(endWord);
    if (expectFromHost() != (whole ? 0x00 : 0x01)) protocolError("end-of-transfer word answered wrongly");
    return whole;
}

// Sends one block until the host accepts it. Each attempt draws its faults
// afresh, so a corrupted block is followed by a resend that may well be good.
void Device::sendBlock(const std::uint8_t* data, std::size_t n) {
    const Faults& faults = config_.faults;
    const std::uint16_t crc = crc16({data, n});
    for (;;) {
        if (prng_.chance(faults.stray)) {
            // The host answers each stray byte with one reject; those come back
            // before the block itself goes out.
            const std::uint64_t count = 1 + prng_.below(3);
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint8_t stray = static_cast<std::uint8_t>(prng_.below(255));
                if (stray >= kBlockStart) ++stray;  // anything but 0x01
                line_->writeByte(stray);
                ++stats_.strayBytes;
            }
            for (std::uint64_t i = 0; i < count; ++i) {
                if (expectFromHost() != kReject) throw Abandon {"stray byte not answered with 0x01"};
            }
        }

        // At most one corruption per attempt: a changed byte and a wrong CRC word
        // together could cancel out and slip past the host. Data is changed with
        // the escape rule kept, so the frame still parses and only the CRC can tell.
        std::vector<std::uint8_t> bad(data, data + n);
        std::uint16_t sent = crc;
        if (n > 0 && prng_.chance(faults.corruptData)) {
            flipOneBit(bad, prng_);  // a single-bit change always shows in the CRC
            ++stats_.dataCorruptions;
        } else if (prng_.chance(faults.corruptCrc)) {
            sent = static_cast<std::uint16_t>(crc ^ (1 + prng_.below(0xFFFF)));
            ++stats_.crcCorruptions;
        } else if (prng_.chance(faults.corruptHigh)) {
            // Damage that only the CRC's high byte can show: in the word itself, or
            // in data whose CRC differs from the true one there alone.
            if (n >= 2 && prng_.below(2) == 0)
                spoilHighByteOnly(bad, prng_);
            else
                sent = spoilHighByte(crc, prng_);
            ++stats_.highCorruptions;
        }
        line_->write(encodeBlock(bad, sent));
        ++stats_.blocksSent;

        const std::uint8_t verdict = expectFromHost();
        if (verdict == kAccept) return;
        if (verdict != kReject) throw Abandon {"block verdict neither 0xFF nor 0x01"};
        ++stats_.rejectsReceived;
    }
}

void Device::storeFailed(const std::string& name, const std::string& why) {
    ++stats_.storesFailed;
    std::fprintf(stderr, "omnigo-sim: upload of '%s' not stored: %s\n", name.c_str(), why.c_str());
}

void Device::upload(const std::string& name) {
    Parsed parsed = parsePath(cwd_, name);
    Located target;
    if (!name.empty() && parsed.status == PathStatus::kOk && !parsed.path.names.empty()) {
        target = locate(config_.root, parsed.path);
    } else {
        target.status = PathStatus::kInvalidName;
    }
    if (target.status != PathStatus::kOk || (target.kind != Kind::kMissing && target.kind != Kind::kFile)) {
        line_->writeByte(kRefuse);
        return;
    }
    // Room for the file: the free space, and what the old file of that name gives
    // back when it is replaced. The size comes only after the go-ahead, so before
    // it a new file can be refused only when there is no room at all.
    const unsigned long long room =
        bytesFree(target.path.drive).value_or(0) + (target.kind == Kind::kFile ? fileSize(target.host) : 0);
    if (room == 0 && target.kind == Kind::kMissing) {
        storeFailed(name, "the drive is full");
        line_->writeByte(kRefuse);
        return;
    }
    TempFile temp(target.hostParent);
    if (!temp.ok()) {
        storeFailed(name, std::string("cannot create a file: ") + std::strerror(errno));
        line_->writeByte(kRefuse);
        return;
    }
    line_->writeByte(kAccept);
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(line_->readByte()) << (8 * i);
    std::string failure;
    if (size > room) {
        failure = std::to_string(size) + " bytes do not fit in " + std::to_string(room) + " bytes";
        failure += target.kind == Kind::kFile ? " (the free space and the file it would replace)" : " free";
    }
    const bool received = receiveBody(temp.fd(), size, failure);
    if (!failure.empty()) {
        storeFailed(name, failure);
    } else if (!received) {
        // A nonzero end word; already reported.
    } else if (!temp.commit(target.host)) {
        storeFailed(name, std::string("cannot put the file in place: ") + std::strerror(errno));
    } else {
        ++stats_.filesReceived;
        return;
    }
    temp.drop();
}

// Receives a file body into fd. A failure (set on entry when the file cannot fit,
// or by a write that fails) means the file cannot be stored: the next block is
// answered with a verdict that is neither accept nor reject, which makes the host
// give up, so no upload that was not stored ever looks complete. True when every
// accepted byte reached fd and the end-of-transfer word was zero.
bool Device::receiveBody(int fd, std::uint32_t size, std::string& failure) {
    const Faults& faults = config_.faults;
    std::uint8_t chunk[kChunkSize];
    std::uint32_t remaining = size;
    auto store = [&](std::size_t n) {
        if (writeAll(fd, chunk, n)) return true;
        failure = std::string("write: ") + std::strerror(errno);
        return false;
    };
    while (remaining > 0) {
        while (line_->readByte() != kBlockStart) {
            line_->writeByte(kReject);
            ++stats_.strayReceived;
        }
        std::size_t n = 0;
        bool overlong = false;
        for (;;) {
            std::uint8_t byte = line_->readByte();
            if (byte == kBlockEnd) break;
            if (byte == kEscape) byte = static_cast<std::uint8_t>(line_->readByte() - 3);
            if (n < kChunkSize)
                chunk[n++] = byte;
            else
                overlong = true;  // never stored; the block is rejected
        }
        std::uint16_t crc = line_->readByte();
        crc = static_cast<std::uint16_t>(crc | (line_->readByte() << 8));
        ++stats_.blocksReceived;
        if (!failure.empty()) {
            line_->writeByte(kGiveUp);
            return false;
        }

        damageReceived(chunk, n, crc);  // left for the check below to find
        bool accept = !overlong && crc == crc16({chunk, n});
        if (accept && ((faults.rejectBlocks.count(uploadBlock_) != 0 && rejectedOnce_.insert(uploadBlock_).second) ||
                       prng_.chance(faults.rejectRate))) {
            accept = false;
            ++stats_.rejectsInjected;
        }
        if (!accept) {
            line_->writeByte(kReject);
            ++stats_.rejectsSent;
            continue;
        }
        // Data beyond the announced size is accepted but not stored.
        const std::size_t keep = n < remaining ? n : remaining;
        if (keep < n) {
            stats_.excessBytes += n - keep;
            protocolError("a block of " + std::to_string(n) + " data bytes where " + std::to_string(remaining) +
                          " remained; the rest is not stored");
        }
        remaining -= static_cast<std::uint32_t>(keep);
        // The verdict goes before the disk write, so the host can go on; but the
        // last block is written first, so that a failing write can still stop it.
        if (remaining == 0 && !store(keep)) {
            line_->writeByte(kGiveUp);
            return false;
        }
        line_->writeByte(kAccept);
        line_->flush();
        ++uploadBlock_;
        if (remaining > 0) store(keep);
    }
    std::uint16_t end = line_->readByte();
    end = static_cast<std::uint16_t>(end | (line_->readByte() << 8));
    line_->writeByte(end == 0 ? 0x00 : 0x01);
    line_->flush();  // before the file is committed to disk
    if (end != 0) protocolError("nonzero end-of-transfer word; upload dropped");
    return end == 0;
}

// With --corrupt-received, damages a block as if the line had changed it on its
// way in: one data bit, the CRC word's high byte, or data whose CRC differs from
// the true one in the high byte alone.
void Device::damageReceived(std::uint8_t* chunk, std::size_t n, std::uint16_t& crc) {
    if (!prng_.chance(config_.faults.corruptReceived)) return;
    const std::uint64_t kind = prng_.below(3);
    if (kind == 0 && n >= 1)
        flipOneBit({chunk, n}, prng_);
    else if (kind == 2 && n >= 2)
        spoilHighByteOnly({chunk, n}, prng_);
    else
        crc = spoilHighByte(crc, prng_);
    ++stats_.receivedCorruptions;
}

}  // namespace tidelink::sim
