#include "transfer/transfer.h"

#include "console/printer.h"
#include "link/line.h"
#include "link/reply.h"
#include "process/end_duties.h"
#include "process/signal_safe.h"
#include "transfer/local_file.h"
#include "transfer/progress.h"
#include "transfer/stale_part.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace tidelink {

// ---- Wire primitives -------------------------------------------------------------

int readByte(int port) { return readLineByte(port); }

std::uint16_t readWord(int port) {
    unsigned low = static_cast<unsigned>(readByte(port));
    unsigned high = static_cast<unsigned>(readByte(port));
    return static_cast<std::uint16_t>(low | high << 8);
}

std::uint32_t readDWord(int port) {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<std::uint32_t>(readByte(port)) << shift;
    return value;
}

void writeByte(int port, unsigned value) {
    const unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    writeLine(port, &byte, 1);
}

void writeWord(int port, std::uint16_t value) {
    const unsigned char bytes[] = {static_cast<unsigned char>(value & 0xFFu),
                                   static_cast<unsigned char>(static_cast<unsigned>(value) >> 8)};
    writeLine(port, bytes, sizeof bytes);
}

void writeDWord(int port, std::uint32_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
    writeLine(port, bytes, sizeof bytes);
}

// ---- CRC-16 ----------------------------------------------------------------------

const std::array<std::uint16_t, 256> crcTable = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7, 0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD,
    0xE1CE, 0xF1EF, 0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6, 0x9339, 0x8318, 0xB37B, 0xA35A,
    0xD3BD, 0xC39C, 0xF3FF, 0xE3DE, 0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485, 0xA56A, 0xB54B,
    0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D, 0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
    0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC, 0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861,
    0x2802, 0x3823, 0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B, 0x5AF5, 0x4AD4, 0x7AB7, 0x6A96,
    0x1A71, 0x0A50, 0x3A33, 0x2A12, 0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A, 0x6CA6, 0x7C87,
    0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41, 0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
    0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70, 0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A,
    0x9F59, 0x8F78, 0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F, 0x1080, 0x00A1, 0x30C2, 0x20E3,
    0x5004, 0x4025, 0x7046, 0x6067, 0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E, 0x02B1, 0x1290,
    0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256, 0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405, 0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E,
    0xC71D, 0xD73C, 0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634, 0xD94C, 0xC96D, 0xF90E, 0xE92F,
    0x99C8, 0x89E9, 0xB98A, 0xA9AB, 0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3, 0xCB7D, 0xDB5C,
    0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A, 0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
    0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9, 0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83,
    0x1CE0, 0x0CC1, 0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8, 0x6E17, 0x7E36, 0x4E55, 0x5E74,
    0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};

std::uint16_t incCRC(std::uint16_t crc, unsigned data) {
    unsigned index = ((static_cast<unsigned>(crc) >> 8) ^ data) & 0xFFu;
    return static_cast<std::uint16_t>(((static_cast<unsigned>(crc) << 8) & 0xFFFFu) ^ crcTable[index]);
}

std::uint16_t calcCRC(const unsigned char* data, int count, std::uint16_t crc) {
    while (count-- > 0) crc = incCRC(crc, *data++);
    return crc;
}

// ---- The exchange ----------------------------------------------------------------

namespace {

void mark(char c, std::size_t bytes) {
    printer().mark(c);
    progressBlock(c == '#', bytes);
}

void sendTransferRequest(int port, unsigned char direction, const char* name) {
    sendCommand(port, code::kEboff);
    std::string request = {static_cast<char>(kEsc), 'X', 'F', static_cast<char>(direction)};
    request.append(name, std::strlen(name) + 1);  // with its 0x00
    writeLine(port, request.data(), request.size());
}

void endTransfer(int port, char* reply) {
    sendCommand(port, code::kEbon);
    readReply(port, reply);
}

// The local name is the last component after "\\", "/" or ":", so that is what is kept
// whole; a long device path before it costs nothing.
DeviceName readName(int port) {
    DeviceName name;
    for (int byte = readByte(port); byte != 0; byte = readByte(port)) {
        const char c = static_cast<char>(byte);
        if (name.text.size() < kNameMax) name.text.push_back(c);
        if (c == '\\' || c == '/' || c == ':') {
            name.last.clear();
            name.overlong = false;
        } else if (name.last.size() < kNameMax) {
            name.last.push_back(c);
        } else {
            name.overlong = true;
        }
    }
    return name;
}

// Receives one file body, the host being the receiver, and returns its end-of-transfer
// word. The remaining count is unsigned and stops at zero, so sizes up to 2^32-1 work
// and a block longer than what remains still ends the file after it.
std::uint16_t receiveBody(int port, std::uint32_t size, Download& d) {
    unsigned char chunk[kChunkSize];
    const WaitingFor waiting("a block of the file or its end");
    std::uint32_t remaining = size;
    while (remaining > 0) {
        // The device sends what is left of the file, up to a chunk, framed: at least
        // that and the start, end and CRC bytes are on their way.
        const ExpectingBytes onItsWay(std::min<std::uint32_t>(remaining, kChunkSize) + 4);
        // Anything but a block start is answered with a reject, without a mark.
        while (readByte(port) != kBlockStart) writeByte(port, kReject);
        std::size_t n = 0;
        bool overrun = false;
        for (;;) {
            int byte = readByte(port);
            if (byte == kBlockEnd) break;
            if (byte == kBlockEscape) byte = (readByte(port) - 3) & 0xFF;
            // A block longer than the chunk buffer is read to its end and rejected.
            if (n < kChunkSize)
                chunk[n++] = static_cast<unsigned char>(byte);
            else
                overrun = true;
        }
        std::uint16_t crc = readWord(port);
        if (!overrun && crc == calcCRC(chunk, static_cast<int>(n), 0)) {
            writeByte(port, kAccept);
            mark('#', n);
            store(d, chunk, n);
            remaining = n >= remaining ? 0 : remaining - static_cast<std::uint32_t>(n);
        } else {
            writeByte(port, kReject);
            mark('x', n);
        }
    }
    std::uint16_t endWord = readWord(port);
    writeByte(port, endWord == 0 ? 0x00 : 0x01);
    return endWord;
}

// Every block passed its CRC, so the file is kept whatever follows; but the user is
// told, whatever stderr is, of what makes it look unlike what was announced.
void reportKept(const std::string& shown, std::uint32_t size, std::uint16_t endWord, const Download& d, bool again) {
    if (endWord != 0)
        printer().warn(
            formatted("The Omnigo ended '%s' with the end word 0x%04X, not 0, which says the file may be "
                      "bad: it was kept as it arrived; check it.\n",
                      shown.c_str(), static_cast<unsigned>(endWord)));
    if (d.stored > size)
        printer().warn(
            formatted("'%s' came with %llu bytes, %llu more than the %u announced: its last block ran past "
                      "the size; it was kept as it arrived, check its end.\n",
                      shown.c_str(), static_cast<unsigned long long>(d.stored),
                      static_cast<unsigned long long>(d.stored - size), static_cast<unsigned>(size)));
    if (again)
        printer().warn(formatted("The Omnigo sent a second file named '%s' in this get: it replaced the first one.\n",
                                 shown.c_str()));
}

// The end of an upload at a verdict that is neither accept nor reject: what the byte
// most likely means and where it leaves the device, after the message of old.
std::string verdictFault(int verdict) {
    return formatted(
        "\nError putting file!\n"
        "The Omnigo answered a block with 0x%02X, neither accept (0xFF) nor reject (0x01): most likely it could "
        "not store the block, having no room left or no way to write a file of that name ('free' shows the "
        "room).\n"
        "With that answer the Omnigo gives the upload up, and what it holds under that name may be incomplete; "
        "the next session can start at once (if the Omnigo does not answer then, quit and restart its transfer "
        "program).\n",
        static_cast<unsigned>(verdict));
}

// The longest block on the line: every data byte escaped, the start and end bytes and
// the CRC word.
constexpr std::size_t kFrameMax = 2 * kChunkSize + 4;

// Frames `n` data bytes (at most kChunkSize) as a block into `frame`; returns its length.
std::size_t frameBlock(const unsigned char* chunk, std::size_t n, unsigned char* frame) {
    const std::uint16_t crc = calcCRC(chunk, static_cast<int>(n), 0);
    std::size_t at = 0;
    frame[at++] = kBlockStart;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char byte = chunk[i];
        if (byte >= 0x01 && byte <= 0x03) {
            frame[at++] = kBlockEscape;
            frame[at++] = static_cast<unsigned char>(byte + 3u);
        } else {
            frame[at++] = byte;
        }
    }
    frame[at++] = kBlockEnd;
    frame[at++] = static_cast<unsigned char>(crc & 0xFFu);
    frame[at++] = static_cast<unsigned char>(crc >> 8);
    return at;
}

// Sends one block and waits for its verdict, sending it again after each reject. The
// block goes out whole in one write, so the device's reader gets it in as few pieces as
// the line allows.
void sendBlock(int port, const unsigned char* chunk, std::size_t n) {
    unsigned char frame[kFrameMax];
    const std::size_t length = frameBlock(chunk, n, frame);
    for (;;) {
        writeLine(port, frame, length);
        const WaitingFor waiting("its verdict on the block just sent");
        int verdict = readByte(port);
        if (verdict == kAccept) {
            mark('#', n);
            return;
        }
        if (verdict != kReject) {
            // The device gave the upload up itself: it is not left inside it.
            const InterruptsHeld held;
            sayAtEnd(nullptr);
            throw Fatal(verdictFault(verdict));
        }
        mark('x', n);
    }
}

// Sends the file body, the host being the sender. A file that yields fewer bytes than
// its size (it shrank, or a read failed) cannot stop the exchange halfway: the device
// counts on the announced number of bytes. The missing bytes go as zeros so the line
// stays in step, and the end-of-transfer word is made non-zero, the one way the
// framing has to tell the device that the body is bad; the caller tells the user.
// Nothing is deleted on the device: what it made of the body cannot be known here,
// and a delete could take an older, intact file of that name.
void sendBody(int port, Source& src) {
    unsigned char chunk[kChunkSize];
    writeDWord(port, src.size);
    std::uint32_t remaining = src.size;
    while (remaining > 0) {
        const std::size_t n = remaining < kChunkSize ? remaining : kChunkSize;
        readChunk(src, chunk, n);
        sendBlock(port, chunk, n);
        remaining -= static_cast<std::uint32_t>(n);
    }
    writeWord(port, src.error == 0 ? 0x0000 : 0xFFFF);
    const WaitingFor waiting("its answer to the end of the file");
    (void)readByte(port);  // end answer, not looked at
}

}  // namespace

bool getFile(int port, char* reply, const char* name) {
    if (!mayRequest(name)) return false;
    removeStaleParts();
    bool announced = false;
    bool kept = true;             // every file announced was stored
    std::set<std::string> names;  // the local names this request has stored
    sendTransferRequest(port, kDownload, name);
    const WaitingFor waiting("the announcement of a file");
    (void)readByte(port);  // ignored
    int answer = 0;        // after the last file: what came in place of another
    while ((answer = readByte(port)) == kAccept) {
        (void)readByte(port);  // ignored
        DeviceName sent = readName(port);
        writeByte(port, kAccept);
        std::uint32_t size = readDWord(port);
        const std::string& local = sent.last;
        const std::string shown = printable(local);
        printer().show(formatted("Getting file '%s' (%u bytes)\n", shown.c_str(), static_cast<unsigned>(size)));
        announced = true;
        // A file that cannot be kept is still received, so that the device goes on to
        // the next one; its blocks are thrown away.
        Download d;
        createLocal(d, sent, local);
        FileProgress progress(size);
        const std::uint16_t endWord = receiveBody(port, size, d);
        progress.finish(FileProgress::MarksLine::kEndsNext);
        printer().show("\n");
        const bool stored = finishLocal(d);
        kept = kept && stored;
        if (stored) reportKept(shown, size, endWord, d, !names.insert(local).second);
    }
    endTransfer(port, reply);
    if (!announced) {
        std::puts("Could not get file.");
        printer().warn(formatted("'%s': the Omnigo sent no file for it (it answered 0x%02X where a file begins).\n",
                                 printable(name).c_str(), static_cast<unsigned>(answer)));
    }
    return announced && kept;
}

namespace {

void tellAtEnd(const char* notice) {
    InterruptsHeld held;
    sayAtEnd(notice);
}

}  // namespace

bool putFile(int port, char* reply, const char* local, const char* remote, bool named) {
    Source src;
    if (!openSource(src, local)) return false;
    sendTransferRequest(port, kUpload, remote);
    int answer = 0;
    {
        const WaitingFor waiting("its go-ahead for the upload");
        answer = readByte(port);
    }
    const bool goAhead = answer == kAccept;
    if (goAhead) {
        // An end that comes now (a signal, a fatal error) says what the user must do.
        // The framing has no abort: from its go-ahead on the device takes whatever
        // comes as the rest of the file, the next session's commands too, until its own
        // side ends it. So the notice stands before the heading, which may wait for a
        // standard output that takes nothing for now.
        const std::string notice =
            std::string(printer().interruptLead()) + "'" + shownText(local) +
            "' was interrupted while it was sent: the Omnigo is still inside the upload, waiting for the rest of "
            "the file, and answers nothing else. On the handheld, quit and restart its transfer program before the "
            "next session; then put the file again (the Omnigo may hold part of it as '" +
            shownText(remote) + "').\n";
        tellAtEnd(notice.c_str());
        printer().show(formatted("Putting file '%s' (%u bytes) as '%s'\n", printable(local).c_str(),
                                 static_cast<unsigned>(src.size), printable(remote).c_str()));
        FileProgress progress(src.size);
        sendBody(port, src);
        progress.finish(FileProgress::MarksLine::kStaysOpen);
        tellAtEnd(nullptr);
    } else {
        printer().show(named ? formatted("Could not put file '%s'.\n", printable(local).c_str())
                             : std::string("Could not put file.\n"));
        printer().warn(formatted("'%s': the Omnigo refused it as '%s' (it answered 0x%02X, not the go-ahead).\n",
                                 printable(local).c_str(), printable(remote).c_str(), static_cast<unsigned>(answer)));
    }
    closeSource(src);
    endTransfer(port, reply);
    return goAhead && reportSent(src, local);
}

}  // namespace tidelink
