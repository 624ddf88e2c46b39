/*
 * Reads an options file line by line, noting which option name each line sets and on which line,
 * and suggests the nearest known name for a misspelled one. Nearest measures closeness with
 * EditDistance, a Levenshtein distance kept in one row, and Trimmed strips spaces, tabs and
 * carriage returns.
 */
#include "options_file.h"

#include <algorithm>
#include <fstream>

namespace twincam::serve {
namespace {

std::string Trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    // Once first is found, find_last_not_of cannot fail, so the length is at least 1.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Letters inserted, deleted or changed to make a into b.
size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j-1 before row[j-1] is overwritten, so one
        // row is enough; "cat" to "cut" yields 1.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::vector<FileOption> ReadOptionsFile(const std::string &path) {
    std::vector<FileOption> options;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[') continue;
        std::string name = Trimmed(text.substr(0, text.find('=')));
        // The first and last characters are dropped as quotes; only the opening one is checked.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
        if (!name.empty()) options.push_back({name, number});
    }
    return options;
}

std::string Nearest(const std::string &wrong, const std::vector<std::string> &known) {
    std::string best;
    // For the 9-letter "fremerate" the limit is max(2, 3) + 1 = 4, so names up to 3 edits away
    // qualify. Only a strictly smaller distance replaces best, so on a tie the earlier name in
    // known wins.
    size_t bestDistance = std::max<size_t>(2, wrong.size() / 3) + 1;  // further off is another word
    for (const std::string &name : known) {
        const size_t distance = EditDistance(wrong, name);
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace twincam::serve
