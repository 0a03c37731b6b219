// Room store/: which files an output of ups-host may not be. A report, a
// chart, a CSV or a log written over the history database, its log or its
// shared-memory file, or over a file another ups-host process has open (its
// database, its log, the output it writes), destroys what that holds.
//
// Every ups-host holds a shared flock on each file it writes or keeps its
// history in (MarkInUse) for as long as it has it open; an output is
// refused when another process holds one (it cannot take the lock
// exclusively) and that process is an ups-host. SQLite's own locks are
// POSIX record locks, which on Linux are apart from flock: neither waits for
// the other. (On NFS a flock is a record lock over the whole file, which
// would meet SQLite's: no mark is taken there.)
#pragma once

#include <string>

namespace ups_host {

// Which files of other ups-host processes an output must not be: any (a
// file written whole), or those they do not only append to (their
// databases; a log or records appended by several hosts are theirs alike).
enum class OthersFiles { kAny, kNotAppended };

// Throws StoreError naming the output and what it is, when `output` (a path,
// followed through links; one that does not exist yet is fine) is the file
// of `db`, of `db`-wal or `db`-shm, or a regular file that another ups-host
// process holds marked as `others` says. Compared by device and inode.
void RefuseOutputOverStore(const std::string& output, const std::string& db,
                           OthersFiles others = OthersFiles::kAny);

// The check opens the file and closes it again, which would end this
// process's own SQLite locks on it: it runs before the store is opened.
//
// The same for a descriptor already open (standard output), named `name`.
void RefuseOutputOverStore(int fd, const std::string& name, const std::string& db,
                           OthersFiles others = OthersFiles::kAny);

// Marks the regular file open at `fd` as one this process writes or keeps
// its history in, until the last descriptor of that opening is closed.
// Nothing for another kind of file. Closing a descriptor of a file ends
// this process's POSIX locks on it, SQLite's too: a database is marked by
// a descriptor closed only after SQLite's connection.
void MarkInUse(int fd);

}  // namespace ups_host
