// Whether a database file was let go of, for tests of shutdown paths.
#pragma once

#include <filesystem>
#include <string>

#include "vesk/db.h"

namespace torvi::testutil {

// Opens the database at `file` again in this process and closes it. Its lock is per open file,
// so the open is refused while any handle of it is still open; one that needs the recovery walk
// was not closed (its closing commit never ran) and is left untouched. Empty when it opened
// cleanly, else what stood in the way.
inline std::string reopen_failure(const std::filesystem::path& file) {
  vesk::DatabaseOptions options;
  options.create_if_empty = false;
  bool recovering = false;
  options.repair_callback = [&recovering](vesk::RepairProgress& p) {
    recovering = true;
    p.aborted = true;
  };
  auto db = vesk::Database::open(file, options);
  if (recovering) return "not closed cleanly";
  if (!db) return db.error().to_string();
  return {};
}

}  // namespace torvi::testutil
