// Room store/: which files an output of ups-host may not be. A report, a
// chart, a CSV or a log written over the history database, its log or its
// shared-memory file, or over a file another ups-host process has open (its
// database, its log, the output it writes), destroys what that holds.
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
// process has open as `others` says. Compared by device and inode.
void RefuseOutputOverStore(const std::string& output, const std::string& db,
                           OthersFiles others = OthersFiles::kAny);

// The same for a descriptor already open (standard output), named `name`.
void RefuseOutputOverStore(int fd, const std::string& name, const std::string& db,
                           OthersFiles others = OthersFiles::kAny);

}  // namespace ups_host
