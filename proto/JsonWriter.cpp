/*
 * Builds the quoted text as a new string by running QuotAppend on an empty one.
 */
#include "proto/JsonWriter.h"

namespace Proto {

std::string quot(std::string_view text) {
    std::string out;
    QuotAppend(out, text);
    return out;
}

}  // namespace Proto
