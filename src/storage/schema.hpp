#pragma once
// Brings a connection's file from any older layout to the current schema.
#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace nelvo::storage {

// The opening sequence after the connection is made: one-off migrations,
// repairs that repeat on every opening, the schema script. Steps that
// succeeded stay applied when a later one fails; the next opening repeats the
// sequence and the probes skip what is done.
base::Result<void> migrate(base::sqlite::Database& conn);

}  // namespace nelvo::storage
