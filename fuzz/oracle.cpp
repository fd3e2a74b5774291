#include "oracle.h"

#include "link/reply.h"
#include "script.h"
#include "testkit/wire.h"

#include <cstring>
#include <set>

namespace tidelink::fuzz {

namespace {

// The longest part of a device name the host keeps; a longer one is read to its end
// and never names a file.
constexpr std::size_t kNameKept = 4096;

// Without the cast, a signed char would make bytes from 0x80 up negative and so below 0x20; 0xE9
// has to pass unchanged.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A name as the host shows it on standard output that is no terminal (the fuzz build's
// is memory): each control byte as \xNN. On standard error the printer makes every
// other byte that is no character \xNN too, which only the count of lines sees here.
std::string printable(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        if (!isControl(c)) {
            out += c;
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// A name as the device sends it, kept for messages, and its last part after "\\", "/"
// or ":", which names the local file.
struct SentName {
    std::string text;
    std::string last;
    bool overlong = false;  // that last part was longer than kNameKept
};

// Each separator restarts `last` and clears `overlong`, so only the part after the final one
// counts: 4100 letters, a backslash and "deep.txt" give "deep.txt", not overlong. `text` has its
// own cap and keeps the front of the whole name. The closing zero byte is consumed.
SentName readName(DeviceBytes& d) {
    SentName n;
    for (unsigned b = d.byte(); b != 0; b = d.byte()) {
        const char c = static_cast<char>(b);
        if (n.text.size() < kNameKept) n.text += c;
        if (c == '\\' || c == '/' || c == ':') {
            n.last.clear();
            n.overlong = false;
        } else if (n.last.size() < kNameKept) {
            n.last += c;
        } else {
            n.overlong = true;
        }
    }
    return n;
}

// Whether no local file of that name is made: the user is told which, why, and that
// it is skipped, and its blocks are taken and thrown away.
bool refused(const SentName& n) { return localRefusal(n.last, n.overlong, nameMax()) != Refusal::kNone; }

// The end of an upload at a verdict neither accept nor reject.
std::string verdictFault(unsigned verdict) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string("\nError putting file!\nThe Omnigo answered a block with 0x") + kHex[verdict >> 4] +
           kHex[verdict & 0xF] +
           ", neither accept (0xFF) nor reject (0x01): most likely it could not store the block, having no room "
           "left or no way to write a file of that name ('free' shows the room).\nWith that answer the Omnigo "
           "gives the upload up, and what it holds under that name may be incomplete; the next session can start "
           "at once (if the Omnigo does not answer then, quit and restart its transfer program).\n";
}

// One file body received whole; the accepted data goes to `content`. Returns the
// end-of-transfer word.
std::uint16_t expectBody(Expected& e, DeviceBytes& d, std::uint32_t size, std::string& content) {
    std::uint32_t remaining = size;
    std::string data;
    while (remaining > 0) {
        while (d.byte() != 0x01) e.host += testkit::kReject;  // no mark for a stray byte
        data.clear();
        bool overrun = false;
        for (unsigned b = d.byte(); b != 0x02; b = d.byte()) {
            if (b == 0x03) b = (d.byte() - 3) & 0xFF;
            if (data.size() < testkit::kChunkSize)
                data += static_cast<char>(b);
            else
                overrun = true;
        }
        const std::uint16_t crc = d.word();
        if (!overrun && crc == testkit::crc16Bytewise(data)) {
            e.host += testkit::kAccept;
            e.out.text("#");
            content += data;
            remaining = data.size() >= remaining ? 0 : remaining - static_cast<std::uint32_t>(data.size());
        } else {
            e.host += testkit::kReject;
            e.out.text("x");
        }
    }
    const std::uint16_t endWord = d.word();
    e.host += endWord == 0 ? '\x00' : '\x01';
    return endWord;
}

}  // namespace

std::string Console::differs(std::string_view actual) const {
    std::size_t at = 0;
    for (const Piece& p : pieces_) {
        if (p.lines == 0) {
            std::size_t same = 0;
            while (same < p.text.size() && at + same < actual.size() && actual[at + same] == p.text[same]) ++same;
            if (same < p.text.size())
                return "from byte " + std::to_string(at + same) + " on, expected '" + p.text.substr(same, 40) + "'";
            at += same;
        } else {
            for (int i = 0; i < p.lines; ++i) {
                // Only a line closed by a newline counts, so output cut off within its last line
                // is reported as a line short.
                const std::size_t end = actual.find('\n', at);
                if (end == std::string_view::npos)
                    return "from byte " + std::to_string(at) + " on, expected " + std::to_string(p.lines - i) +
                           " more line(s)";
                at = end + 1;
            }
        }
    }
    if (at != actual.size()) return "after byte " + std::to_string(at) + ", where nothing more was expected";
    return {};
}

void checkRun(const Exchange& ex, const Expected& e, const char* reply) {
    checkEnding(ex, e.fatal.has_value());
    if (e.fatal && ex.message != e.fatal->message)
        fail("the run ended with\n  %s\nexpected\n  %s", ex.message.c_str(), e.fatal->message.c_str());
    checkWritten(ex, e.host);
    if (const std::string where = e.out.differs(ex.out); !where.empty())
        fail("standard output differs %s:\n%s", where.c_str(), ex.out.substr(0, 2000).c_str());
    int errLines = 0;
    for (const char c : ex.err) errLines += c == '\n' ? 1 : 0;
    // Text after the last newline would escape the count, so anything on standard error has to end
    // with one.
    if (errLines != e.errLines || (!ex.err.empty() && !ex.err.ends_with('\n')))
        fail("%d line(s) on standard error, expected %d:\n%s", errLines, e.errLines, ex.err.c_str());
    // The extra byte takes in the terminating zero, so a reply followed by leftover text does not
    // pass. After a Fatal the buffer is not compared.
    if (!e.fatal && std::memcmp(reply, e.reply.c_str(), e.reply.size() + 1) != 0)
        fail("the reply buffer holds %s, expected %s", hex(std::string_view(reply, e.reply.size() + 1)).c_str(),
             hex(e.reply).c_str());
    checkFiles(e.files);
}

void expectReply(Expected& e, DeviceBytes& d) {
    std::string text;
    // The limit leaves room for the blank and the terminating zero; text beyond it is still read
    // up to the ";".
    for (unsigned b = d.byte(); b != ';'; b = d.byte())
        if (text.size() < kReplySize - 2) text += static_cast<char>(b);
    e.reply = std::move(text) + ' ';
}

void expectGet(Expected& e, DeviceBytes& d, std::string_view name) {
    e.host += testkit::downloadRequest(name);
    bool announced = false;
    std::set<std::string> stored;  // the local names this request has kept
    d.byte();                      // ignored
    while (d.byte() == 0xFF) {
        d.byte();  // ignored
        const SentName sent = readName(d);
        e.host += testkit::kAccept;
        const std::uint32_t size = d.dword();
        e.out.text("Getting file '" + printable(sent.last) + "' (" + std::to_string(size) + " bytes)\n");
        announced = true;
        const bool skipped = refused(sent);
        if (skipped) e.errLines += 3;  // the file, the reason, and that it is skipped
        std::string content;
        const std::uint16_t endWord = expectBody(e, d, size, content);
        e.out.text("\n");
        if (skipped) continue;
        if (endWord != 0) e.errLines += 1;                      // kept, and the user told to check it
        if (content.size() > size) e.errLines += 1;             // kept, and longer than announced
        if (!stored.insert(sent.last).second) e.errLines += 1;  // the second one of that name
        e.files[sent.last] = std::move(content);                // in place of an older one of that name
    }
    e.host += testkit::kEbon;
    expectReply(e, d);
    if (!announced) {
        e.out.text("Could not get file.\n");
        e.errLines += 1;  // the name, and what came in place of a file
    }
}

namespace {

// One block of an upload, sent again after each reject until the device takes it; a
// verdict that is neither ends the run.
void expectBlock(Expected& e, DeviceBytes& d, std::string_view chunk) {
    const std::string block = testkit::encodeBlock(chunk, testkit::crc16Bytewise(chunk));
    for (;;) {
        e.host += block;
        const unsigned verdict = d.byte();
        if (verdict == 0xFF) {
            e.out.text("#");
            return;
        }
        if (verdict != 0x01) throw Stop {verdictFault(verdict)};
        e.out.text("x");
    }
}

}  // namespace

void expectPut(Expected& e, DeviceBytes& d, const std::optional<std::string>& content, std::string_view local,
               std::string_view remote) {
    if (!content) {
        e.out.text("Could not open '" + std::string(local) + "'.\n");
        e.errLines += 1;  // why
        return;
    }
    e.host += testkit::uploadRequest(remote);
    if (d.byte() != 0xFF) {
        e.out.text("Could not put file.\n");
        e.errLines += 1;  // the name, and the device's answer
    } else {
        e.out.text("Putting file '" + printable(local) + "' (" + std::to_string(content->size()) + " bytes) as '" +
                   printable(remote) + "'\n");
        e.host += testkit::le32(static_cast<std::uint32_t>(content->size()));
        for (std::size_t at = 0; at < content->size(); at += testkit::kChunkSize)
            expectBlock(e, d, std::string_view(*content).substr(at, testkit::kChunkSize));
        e.host += testkit::le16(0);
        d.byte();  // the end answer
    }
    e.host += testkit::kEbon;
    expectReply(e, d);
}

}  // namespace tidelink::fuzz
