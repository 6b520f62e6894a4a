#include "base/record.h"

namespace base::rec {

Error typeError(const Json& j, const std::string& where, const char* want) {
    return errorf("json: cannot unmarshal {} into field {} of type {}", jsonTypeName(j),
                  where.empty() ? std::string("(value)") : where, want);
}

}  // namespace base::rec
