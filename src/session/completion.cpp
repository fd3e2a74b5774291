#include "session/completion.h"

#include "session/commands.h"
#include "session/edit_text.h"
#include "session/local.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <dirent.h>
#include <sys/stat.h>

namespace tidelink {

namespace {

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

}  // namespace

std::vector<Candidate> commandWords(const std::string& start) {
    std::vector<Candidate> out;
    for (const ConsoleCommand& command : consoleCommands())
        for (const std::string_view word : command.words)
            if (!word.empty() && upperCase(start) == word.substr(0, start.size()))
                out.push_back({asciiLower(word), false});
    return out;
}

std::vector<Candidate> localNames(const std::string& folder, const std::string& part, bool foldersOnly) {
    const std::string path = folder.empty() ? "." : expandHome(patternUnescaped(folder));
    std::vector<Candidate> out;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return out;
    for (const dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !name.starts_with(part)) continue;
        if (name.starts_with('.') && !part.starts_with('.')) continue;
        if (name.find(' ') != std::string::npos) continue;
        struct stat st {};
        const bool isFolder = ::stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (foldersOnly && !isFolder) continue;
        out.push_back({name, isFolder});
    }
    ::closedir(dir);
    return out;
}

std::string commonStart(const std::vector<Candidate>& candidates) {
    std::wstring common = decode(candidates.front().name);
    for (const Candidate& c : candidates) {
        const std::wstring name = decode(c.name);
        std::size_t same = 0;
        while (same < common.size() && same < name.size() && common[same] == name[same]) ++same;
        common.resize(same);
    }
    return encode(common);
}

std::string shownName(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    std::mbstate_t state {};
    for (std::size_t at = 0; at < name.size();) {
        wchar_t c = 0;
        std::size_t n = std::mbrtowc(&c, name.data() + at, name.size() - at, &state);
        const bool invalid = n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0;
        if (invalid) {
            n = 1;
            state = {};
        }
        if (invalid || !std::iswprint(static_cast<wint_t>(c))) {
            for (std::size_t i = 0; i < n; ++i) {
                const auto b = static_cast<unsigned char>(name[at + i]);
                shown += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
            }
        } else {
            shown.append(name, at, n);
        }
        at += n;
    }
    return shown;
}

std::string candidateList(const std::vector<Candidate>& candidates) {
    std::string list = "\r\n";
    for (const Candidate& c : candidates) list += shownName(c.name) + (c.folder ? "/" : "") + "  ";
    return list + "\r\n";
}

Completed completeWord(std::wstring_view before) {
    const std::size_t blank = before.rfind(L' ');
    const std::size_t wordAt = blank == std::wstring::npos ? 0 : blank + 1;
    const std::size_t first = before.find_first_not_of(L' ');

    Completed done;
    std::wstring typedPart(before.substr(wordAt));  // what the candidates' names continue, as typed
    std::string part = encode(typedPart);           // and as the names are
    const bool names = first != std::wstring::npos && first < wordAt;
    if (!names) {
        done.candidates = commandWords(part);
    } else {
        const std::wstring_view word = before.substr(first, before.find(L' ', first) - first);
        const Completion what = findCommand(encode(word)).completion;
        if (what == Completion::kNothing) return done;
        const std::size_t slash = typedPart.rfind(L'/');
        const std::string folder = slash == std::wstring::npos ? "" : encode(typedPart.substr(0, slash + 1));
        if (slash != std::wstring::npos) typedPart.erase(0, slash + 1);
        part = patternUnescaped(encode(typedPart));
        if (folder.empty() && part.starts_with('~')) {
            if (part == "~") done.candidates.push_back({"~", true});
        } else {
            done.candidates = localNames(folder, part, what == Completion::kLocalDirectories);
        }
    }
    if (done.candidates.empty()) return done;
    std::sort(done.candidates.begin(), done.candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.name < b.name; });

    std::string common = commonStart(done.candidates);
    if (common.size() < part.size()) common = part;  // command words are matched in any case
    std::string wanted = names && common != "~" ? patternEscaped(common) : common;
    if (!names && upperCase(common) == upperCase(part)) wanted = encode(typedPart);  // as typed, its case kept
    if (done.candidates.size() == 1) wanted += done.candidates.front().folder ? "/" : " ";
    done.typed = typedPart.size();
    done.wanted = decode(wanted);
    return done;
}

}  // namespace tidelink
