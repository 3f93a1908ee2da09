/*
 * Stores the install journal as a text file and reads it back. The file holds the header line,
 * then S and B records naming the staging and backup folders, then a D record per new folder and
 * an M record per move with its replace flag, then the end marker. Write goes through a temporary
 * file, fsync and rename, so the journal on disk is either the previous one or the complete new
 * one. Read accepts only that exact layout with normalised names. RollBack uses Dest, Staged and
 * Saved to undo the moves from what it finds on disk.
 */
#include "CInstallJournal.h"

#include "CArchiveExtractor.h"
#include "RegularFile.h"
#include "UpdaterDefs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Read requires this exact first line; a file that does not start with it is rejected.
constexpr const char* JOURNAL_HEADER = "zerkon_vistel install journal 1\n";
constexpr const char* JOURNAL_END = "E\n";

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat: a symbolic link counts as existing by itself, whatever it points to.
    return lstat(path.c_str(), &st) == 0;
}

// A record: a tag, for moves a flag, and a name given with its length, so
// that any byte a name may hold (new lines included) reads back the same.
void AddRecord(std::string& out, char tag, const std::string& name, int flag = -1)
{
    out += tag;
    if (flag >= 0)
        out += flag != 0 ? " 1" : " 0";
    // AddRecord(out, 'M', "a b", 1) appends "M 1 3:a b\n".
    out += " " + std::to_string(name.size()) + ":" + name + "\n";
}

class CReader
{
public:
    explicit CReader(const std::string& text) : text(text) {}

    bool AtEnd() const { return pos >= text.size(); }
    bool Literal(const char* what)
    {
        const std::string w = what;
        if (text.compare(pos, w.size(), w) != 0)
            return false;
        pos += w.size();
        return true;
    }
    bool Tag(char& tag)
    {
        if (pos >= text.size())
            return false;
        tag = text[pos++];
        return true;
    }
    bool Flag(bool& flag)
    {
        if (Literal(" 1"))
            flag = true;
        else if (Literal(" 0"))
            flag = false;
        else
            return false;
        return true;
    }
    bool Name(std::string& name)
    {
        if (!Literal(" "))
            return false;
        size_t length = 0;
        size_t digits = 0;
        // At most six digits, so the length cannot overflow before it is checked against
        // UPD_MAX_PATH_LENGTH.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6)
        {
            length = length * 10 + static_cast<size_t>(text[pos++] - '0');
            ++digits;
        }
        if (digits == 0 || length > UPD_MAX_PATH_LENGTH || !Literal(":") ||
            text.size() - pos < length)
            return false;
        name = text.substr(pos, length);
        pos += length;
        return Literal("\n");
    }

private:
    const std::string& text;
    size_t pos = 0;
};

bool IsWorkFolderName(const std::string& name, const char* prefix)
{
    const std::string p = prefix;
    // The name must be longer than its prefix and contain no '/' or NUL, so it names one entry
    // directly inside the program folder.
    return name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}
} // namespace

bool SyncFolder(const std::string& path)
{
    // Opening and fsyncing the directory itself is what makes new, renamed or removed names in it
    // durable.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

CInstallJournal::CInstallJournal(std::string f) : folder(std::move(f)) {}

bool CInstallJournal::Exists(const std::string& folder)
{
    return ::Exists(folder + "/" + JOURNAL_NAME);
}

std::string CInstallJournal::Dest(size_t i) const
{
    return folder + "/" + moves[i].path;
}

std::string CInstallJournal::Staged(size_t i) const
{
    return folder + "/" + staging + "/" + moves[i].path;
}

std::string CInstallJournal::Saved(size_t i) const
{
    // Saved files are named by the move's index, so two entries with the same base name never
    // collide in the backup folder.
    return folder + "/" + backup + "/" + std::to_string(i);
}

bool CInstallJournal::Write() const
{
    std::string text = JOURNAL_HEADER;
    AddRecord(text, 'S', staging);
    AddRecord(text, 'B', backup);
    for (const auto& f : newFolders)
        AddRecord(text, 'D', f);
    for (const auto& m : moves)
        AddRecord(text, 'M', m.path, m.replaces ? 1 : 0);
    text += JOURNAL_END;

    const std::string temp = folder + "/" + JOURNAL_TEMP_NAME;
    // Clears a temporary file left by an earlier attempt, so that the O_EXCL create can succeed;
    // O_NOFOLLOW makes a link under that name fail rather than be written through.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    // The file is closed even after a failed write, and a failed close also fails the whole write.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), (folder + "/" + JOURNAL_NAME).c_str()) == 0;
    ok = ok && SyncFolder(folder);
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

bool CInstallJournal::Read()
{
    const int fd = OpenRegularFile(folder + "/" + JOURNAL_NAME);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[UPD_BUFFER_SIZE];
    bool ok = true;
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Reading stops with failure as soon as the total would pass UPD_MAX_JOURNAL_SIZE.
        if (n < 0 || text.size() + static_cast<size_t>(n) > UPD_MAX_JOURNAL_SIZE)
        {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (!ok)
        return false;

    CReader in(text);
    char tag = 0;
    if (!in.Literal(JOURNAL_HEADER) || !in.Tag(tag) || tag != 'S' || !in.Name(staging) ||
        !IsWorkFolderName(staging, STAGING_PREFIX) || !in.Tag(tag) || tag != 'B' ||
        !in.Name(backup) || !IsWorkFolderName(backup, BACKUP_PREFIX))
        return false;
    newFolders.clear();
    moves.clear();
    for (;;)
    {
        // The end marker must be the last bytes; anything after it rejects the journal.
        if (in.Literal(JOURNAL_END))
            return in.AtEnd();
        // Caps the record count at twice UPD_MAX_ENTRIES.
        if (!in.Tag(tag) || moves.size() + newFolders.size() >= 2 * UPD_MAX_ENTRIES)
            return false;
        std::string name, normal;
        bool replaces = false;
        if (tag == 'M' && !in.Flag(replaces))
            return false;
        // A name that NormalisePath rejects or would change is refused, so only names in the form
        // Write stores are accepted.
        if ((tag != 'M' && tag != 'D') || !in.Name(name) ||
            !CArchiveExtractor::NormalisePath(name, normal) || normal != name)
            return false;
        if (tag == 'D')
            newFolders.push_back(name);
        else
            moves.push_back({name, replaces});
    }
}

bool CInstallJournal::Remove() const
{
    return unlink((folder + "/" + JOURNAL_NAME).c_str()) == 0 && SyncFolder(folder);
}

bool CInstallJournal::RollBack() const
{
    bool ok = true;
    // Newest first, the reverse of the order the moves were made.
    for (size_t i = moves.size(); i-- > 0;)
    {
        const std::string dest = Dest(i);
        if (moves[i].replaces)
        {
            // Moved aside (and perhaps replaced already): put the old file
            // back over whatever holds its name. Not in the backup: it was
            // never moved, or is back already.
            const std::string saved = Saved(i);
            if (::Exists(saved) && rename(saved.c_str(), dest.c_str()) != 0)
                ok = false;
        }
        else if (!::Exists(Staged(i)) && ::Exists(dest))
        {
            // A new name whose file has left the staging folder: ours.
            if (unlink(dest.c_str()) != 0)
                ok = false;
        }
    }
    // Emptied by now; one that is not empty was not ours alone.
    for (auto it = newFolders.rbegin(); it != newFolders.rend(); ++it)
        rmdir((folder + "/" + *it).c_str());
    // When an undo failed, false is returned without syncing.
    return ok && SyncFolder(folder);
}
