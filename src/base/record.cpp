/*
 * Builds the errors the record reader returns. A type mismatch names the key path, or "(value)"
 * when the mismatch is at the top level.
 */
#include "base/record.h"

#include "base/quote.h"

namespace base::rec {

Error typeError(const Json& j, const std::string& where, const char* want) {
    return errorf("json: cannot unmarshal {} into field {} of type {}", jsonTypeName(j),
                  where.empty() ? std::string("(value)") : where, want);
}

Error unknownField(const std::string& where) { return errorf("json: unknown field {}", quote(where)); }

Error missingField(const std::string& where) { return errorf("json: missing required field {}", quote(where)); }

}  // namespace base::rec
