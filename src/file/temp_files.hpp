// The temporary files of the downloads in progress, for the whole process: a download registers its
// temporary file as soon as it exists and forgets it once it is removed or renamed over the destination. On
// the way to a stop (a terminating signal), remove_temp_files() removes every one still registered, so that
// no half-written file stays beside a destination; from then on a rename over a destination is refused and a
// newly registered file is removed at once. Every function may be called from any thread; none of them may
// be called from an asynchronous signal handler (they take a lock and allocate).
//
// A temporary file is named by its folder's open descriptor and its name there, so that it is found (and
// removed) wherever the folder is moved meanwhile, and whatever the length of the folder's path. The
// descriptor must stay open while the file is registered.
#pragma once

#include <cstddef>
#include <string>

namespace portwick::file {

// Registers a temporary file just created as `name` in the folder open as `directory`. Once a stop has
// begun the file is removed at once instead (a descriptor open on it stays usable; what is written there is
// simply lost).
void track_temp_file(int directory, const std::string& name);

// Removes a registered temporary file and forgets it. Returns what unlinkat() returns (0, or -1 with errno).
int remove_temp_file(int directory, const std::string& name);

// Renames a registered temporary file over `destination`, a name in the same folder, and forgets it. Returns
// what renameat() returns (0, or -1 with errno); once a stop has begun it does nothing and fails with
// ECANCELED, the destination then staying as it was.
int rename_temp_file(int directory, const std::string& name, const std::string& destination);

// Begins the stop: removes every registered temporary file and returns how many were removed.
std::size_t remove_temp_files();

}  // namespace portwick::file
