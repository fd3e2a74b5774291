// Tab completion's work on names, apart from the editor: which command words or local
// names continue the word before the cursor, what the word then becomes, and how the
// candidates are listed. A local name goes in as put reads it, its pattern characters
// escaped, so that it names the file shown and no other. Text as session/edit_text.h
// carries it: the editor's characters, the bytes of a name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink {

struct Candidate {
    std::string name;
    bool folder;
};

// Command words that begin with `start`, in any case, lower-case.
std::vector<Candidate> commandWords(const std::string& start);

// Names in `folder` (as typed, "~" and escapes read) that begin with `part`. Hidden
// names only when `part` begins with "."; no name with a blank, since the console
// splits a line at blanks and such a name could not be used as completed.
std::vector<Candidate> localNames(const std::string& folder, const std::string& part, bool foldersOnly);

// The longest start that all names share, cut where a character of the locale ends:
// two names that differ inside one character share only what comes before it.
std::string commonStart(const std::vector<Candidate>& candidates);

// A name as the candidate list shows it: each byte that is no printable character of
// the locale as \xnn, so that a name cannot move the cursor or change the terminal.
std::string shownName(const std::string& name);

// The candidates as listed under the line: on a line of their own, a folder with "/".
std::string candidateList(const std::vector<Candidate>& candidates);

// What Tab makes of the word before the cursor, `before` being the line up to it: a
// command word at the start of the line, a local name after a command whose row asks
// for one, nothing after any other (its arguments name things on the device).
struct Completed {
    std::vector<Candidate> candidates;  // sorted by name; none: nothing completes the word
    std::size_t typed = 0;              // characters before the cursor that `wanted` replaces
    std::wstring wanted;                // what they become; the same characters when nothing is added
};
Completed completeWord(std::wstring_view before);

}  // namespace tidelink
