// The options file as its reader wrote it: which option each line sets, so
// that whatever is wrong with the file names the line to mend.
#ifndef TWINCAM_SERVE_OPTIONS_FILE_H
#define TWINCAM_SERVE_OPTIONS_FILE_H

#include <string>
#include <vector>

namespace twincam::serve {

struct FileOption {
    std::string name;  // the long name, without its dashes
    int line = 0;      // from 1
};

// Each `name = value` line of an INI or TOML options file, in order;
// sections, comments and blank lines passed over; nothing when it cannot be read.
std::vector<FileOption> ReadOptionsFile(const std::string &path);

// Of known, the name a misspelling of wrong most likely meant (a few
// letters off), or "".
std::string Nearest(const std::string &wrong, const std::vector<std::string> &known);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_OPTIONS_FILE_H
