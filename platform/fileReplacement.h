#pragma once
// Replacing a file whole, so that it is never lost or left half written: the
// bytes go to a new file next to the target, every write, the flush to disk
// and the close are checked, and only then is the new file renamed over the
// target. Until commit succeeds the target is untouched; an abandoned
// replacement removes its new file.
//
// The new file is made owner-only (0600) and gets its final mode just before
// the rename, so a copy that a kill leaves behind (it may hold passwords)
// is readable by nobody else. Its name is the target's with
// replacementMarker and six random characters appended, so that start-up
// finds and removes such copies (removeStaleReplacements).
//
// One object per save, used by one thread.
#include <cstddef>
#include <string>
#include <sys/types.h>

inline constexpr char replacementMarker[] = ".tw_vive2-new.";

class fileReplacement {
public:
    // target: the name the new file will take (see replacementTarget).
    explicit fileReplacement(const std::string &target);
    ~fileReplacement();
    fileReplacement(const fileReplacement &) = delete;
    fileReplacement &operator=(const fileReplacement &) = delete;

    // False when the new file could not be made.
    bool isOpen() const noexcept { return m_fd >= 0; }
    // False once any write has failed; later writes do nothing.
    bool write(const void *data, size_t size) noexcept;
    // Flushes to disk, applies finalMode, closes and renames; false on any
    // failure, and then the target is as it was and the new file is gone.
    bool commit(mode_t finalMode) noexcept;

private:
    void discard() noexcept;

    std::string m_target;
    std::string m_newName;
    int m_fd = -1;
    bool m_failed = false;
};

// The permission bits of a regular file, or fallback when there is none
// (or it cannot be examined).
mode_t existingModeOr(const std::string &path, mode_t fallback) noexcept;

// The name a replacement must be renamed to: the file a symbolic link
// points to, so that the link stays a link; any other name unchanged.
std::string replacementTarget(const std::string &path);

// Removes the new files that interrupted replacements of path (or of the
// file its link points to) left behind: regular files named path +
// replacementMarker + six characters. Returns how many were removed.
size_t removeStaleReplacements(const std::string &path);
