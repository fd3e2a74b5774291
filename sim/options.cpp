#include "options.h"

#include <cerrno>
#include <cstdlib>

#include "port.h"

namespace tidelink::sim {

const char* const kUsage =
    "usage: omnigo-sim [options]\n"
    "\n"
    "  omnigo-sim --demo --root /tmp/omnigo     serve a demo handheld on a new pty and\n"
    "                                           print its path, e.g. /dev/pts/7; then\n"
    "  tidelink /dev/pts/7                      in another terminal\n"
    "  omnigo-sim --root r --once --path-file p one host session; the pty path goes to file p\n"
    "  omnigo-sim --root r --port /dev/ttyUSB0  answer on a serial line (null modem)\n"
    "  omnigo-sim --root r --seed 7 --corrupt-data 0.1 --stray 0.05 --stats s.txt\n"
    "\n"
    "  --root DIR           the handheld's file system: drive B: is DIR/B, and so on\n"
    "  --demo               fill an empty root with a demo tree (a temporary root if no --root)\n"
    "  --port PATH          use this serial port instead of a new pty\n"
    "  --speed BPS          bit rate of --port (default 19200)\n"
    "  --once               end when the first host session ends\n"
    "  --path-file FILE     also write the line's path to FILE\n"
    "  --transcript FILE    record every byte on the line\n"
    "  --stats FILE         write counters (after each transfer and at the end)\n"
    "  --full-names         downloads announce names with their device directory\n"
    "  --crlf               reply lines end in CR LF instead of LF\n"
    "  --free-space BYTES   the figure FS reports (default: the real free space)\n"
    "  --pace BPS           send no faster than a line of BPS bit/s (10 bits a byte)\n"
    "faults (repeatable with --seed N):\n"
    "  --reject-blocks LIST reject these upload blocks once each (1,3,...; counted over the run)\n"
    "  --reject-rate P      reject a good upload block with probability P (< 1)\n"
    "  --corrupt-data P     change one data byte of a sent block with probability P (< 1)\n"
    "  --corrupt-crc P      send a wrong CRC word with probability P (< 1)\n"
    "  --stray P            send 1-3 stray bytes before a block with probability P\n"
    "  --seed N             seed of the fault generator (default 1)\n";

namespace {

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool parseProbability(const std::string& text, bool belowOne, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(v >= 0) || v > 1 || (belowOne && v >= 1)) return false;
    out = v;
    return true;
}

}  // namespace

std::string parseOptions(const std::vector<std::string>& args, Options& out) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i];
        std::string value;
        bool hasValue = false;
        if (std::size_t eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            hasValue = true;
        }
        auto take = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        const std::string missing = "option " + opt + " needs a value";
        unsigned long long n = 0;

        if (opt == "--help" || opt == "-h") {
            if (hasValue) return "option " + opt + " takes no value";
            out.help = true;
        } else if (opt == "--demo" || opt == "--once" || opt == "--full-names" || opt == "--crlf") {
            if (hasValue) return "option " + opt + " takes no value";
            if (opt == "--demo") out.demo = true;
            if (opt == "--once") out.once = true;
            if (opt == "--full-names") out.device.fullNames = true;
            if (opt == "--crlf") out.device.crlf = true;
        } else if (opt == "--root" || opt == "--port" || opt == "--path-file" || opt == "--transcript" ||
                   opt == "--stats") {
            if (!take()) return missing;
            if (value.empty()) return "option " + opt + " needs a non-empty value";
            if (opt == "--root") out.root = value;
            if (opt == "--port") out.port = value;
            if (opt == "--path-file") out.pathFile = value;
            if (opt == "--transcript") out.device.transcriptPath = value;
            if (opt == "--stats") out.device.statsPath = value;
        } else if (opt == "--speed") {
            if (!take()) return missing;
            if (!parseUnsigned(value, 4000000, n) || !supportedRate(static_cast<unsigned>(n))) {
                return "--speed: unsupported bit rate '" + value + "'";
            }
            out.bitRate = static_cast<unsigned>(n);
        } else if (opt == "--pace") {
            if (!take()) return missing;
            if (!parseUnsigned(value, 100000000, n) || n == 0) {
                return "--pace: expected a bit rate above 0, got '" + value + "'";
            }
            out.device.paceBps = static_cast<unsigned>(n);
        } else if (opt == "--free-space") {
            if (!take()) return missing;
            if (!parseUnsigned(value, 1ull << 62, n)) return "--free-space: expected a byte count, got '" + value + "'";
            out.device.freeSpace = static_cast<long long>(n);
        } else if (opt == "--seed") {
            if (!take()) return missing;
            if (!parseUnsigned(value, ~0ull, n)) return "--seed: expected a number, got '" + value + "'";
            out.device.faults.seed = n;
        } else if (opt == "--reject-blocks") {
            if (!take()) return missing;
            std::size_t pos = 0;
            while (pos <= value.size()) {
                std::size_t comma = value.find(',', pos);
                if (comma == std::string::npos) comma = value.size();
                if (!parseUnsigned(value.substr(pos, comma - pos), ~0ull, n) || n == 0) {
                    return "--reject-blocks: expected block numbers from 1 like 1,4,9, got '" + value + "'";
                }
                out.device.faults.rejectBlocks.insert(n);
                pos = comma + 1;
            }
        } else if (opt == "--reject-rate" || opt == "--corrupt-data" || opt == "--corrupt-crc" || opt == "--stray") {
            if (!take()) return missing;
            // A block that is spoilt on every attempt would never get through.
            const bool belowOne = opt != "--stray";
            double p = 0;
            if (!parseProbability(value, belowOne, p)) {
                return opt + ": expected a probability from 0 to " + (belowOne ? "below 1" : "1") + ", got '" + value +
                       "'";
            }
            if (opt == "--reject-rate") out.device.faults.rejectRate = p;
            if (opt == "--corrupt-data") out.device.faults.corruptData = p;
            if (opt == "--corrupt-crc") out.device.faults.corruptCrc = p;
            if (opt == "--stray") out.device.faults.stray = p;
        } else {
            return "unknown option '" + args[i] + "'";
        }
    }
    if (!out.help && out.root.empty() && !out.demo) return "--root DIR is required (or --demo)";
    return "";
}

}  // namespace tidelink::sim
