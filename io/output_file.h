#pragma once

#include <string>

namespace Quillix::Cli {

// Where a run writes one of its files. A named regular file is written to a temporary file beside it
// (in its folder, held open) and renamed into place by commit(), so that an interrupted or failed run leaves
// no partial file and keeps an existing one untouched. A symbolic link is followed to its file, which is
// replaced (keeping its mode and, where the process may set it, its owner) while the link stays; a link that
// leads nowhere is refused. "-" is standard output; an existing file that is not a regular file (a device, a
// named pipe) is written directly. A path that names one of the process's open descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to one), or the regular file that standard output
// or error is open on, is written through that descriptor as "-" is. Throws IoError when the file
// cannot be created, or the descriptor is closed, read-only or a terminal.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int descriptor() const { return fd; }
    // Whether commit() will put a new file in place of the named one (not a device, pipe or descriptor).
    bool replacesFile() const { return !temporaryName.empty(); }
    // Where a new file is made, for keeping a part of it: the folder (held open), the temporary file's
    // name in it, and the path of the file it replaces (links followed).
    int folderDescriptor() const { return folder.descriptor; }
    const std::string& temporaryFileName() const { return temporaryName; }
    const std::string& finalFilePath() const { return finalPath; }
    // Closes the file and moves it to its final name. Throws IoError.
    void commit();

private:
    void discard();

    // The folder of the file, held open from the constructor on (closed even when it throws).
    struct Folder {
        Folder() = default;
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder();
        int descriptor = -1;
    };

    std::string shownPath;      // as the user named it, for messages
    std::string finalPath;      // the file itself, links followed
    Folder folder;              // the folder of finalPath, when a new file replaces it
    std::string finalName;      // finalPath's name in that folder
    std::string temporaryName;  // in that folder; empty when writing directly
    int fd = -1;
    bool ownsDescriptor = false;
    int cleanupSlot = -1;
};

// Whether two paths name the same file: the same text, or the same device and inode. "-" stands for
// standard input in the role of an input and for standard output in the role of an output.
bool sameFile(const std::string& input, const std::string& output);

// Whether two output paths lead to the same file, whether or not it exists yet: the same device and
// inode, or the same path once the folders and links are resolved. "-" is standard output.
bool sameOutputFile(const std::string& first, const std::string& second);

// The folder a named output would go into when that folder does not exist (empty otherwise, and for "-").
std::string missingOutputFolder(const std::string& path);

// A path for messages: "standard input" / "standard output" for "-".
std::string displayName(const std::string& path, bool isInput);

}  // namespace Quillix::Cli
