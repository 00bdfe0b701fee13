/*
 * Adapts the common text escaper to double-quoted log fields.
 */
#include "ens_server/log_text.h"

#include "common/printable.h"

namespace ens_server {

// The quote is passed as an extra character to escape, so text cannot close its field early.
std::string Printable(const std::string& text) { return common::Printable(text, "\""); }

}  // namespace ens_server
