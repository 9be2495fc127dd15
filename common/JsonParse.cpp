/*
 * Turns JSON text into a document while bounding how deeply it may nest. ParseJson feeds the
 * library's event parser into a handler that counts open containers and forwards each accepted
 * event to the library's document builder, which writes straight into the caller's doc. A handler
 * returning false ends the parse, and ParseJson then works out the reason from the state the
 * handler kept. Failure leaves doc null, so a half-built value never reaches the caller.
 */
#include "common/JsonParse.h"

#include <nlohmann/json.hpp>

namespace Common {

namespace {

using Json = nlohmann::json;

// The library's document builder with a depth gate in front: a start beyond the limit stops
// the parse before the nested value exists.
class DepthLimitedSax {
public:
    DepthLimitedSax(Json& doc, std::size_t maxDepth) : dom_(doc, false), maxDepth_(maxDepth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return dom_.number_float(v, s);
    }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    // The depth check must come first: when it fails, && skips the builder, so the container is
    // never created.
    bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        errorByte_ = position;
        what_ = ex.what();
        return false;
    }

    bool too_deep() const { return tooDeep_; }
    std::size_t error_byte() const { return errorByte_; }
    const std::string& what() const { return what_; }

private:
    bool Enter() {
        // With maxDepth 2, "[[" brings the count to 2 and passes; a third "[" makes it 3 and is
        // refused.
        if (++depth_ > maxDepth_) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
    std::size_t errorByte_ = 0;
    std::string what_;
};

}  // namespace

std::string DescribeJsonError(std::string what) {
    if (const std::size_t cut = what.find("; last read: "); cut != std::string::npos) {
        what.erase(cut);
    }
    if (const std::size_t quote = what.find("parsing '"); quote != std::string::npos) {
        // Adding 7 keeps the word "parsing" and drops the space, the quote and all that follows.
        what.erase(quote + 7);
    }
    constexpr std::size_t kMaxWhat = 200;
    if (what.size() > kMaxWhat) what.resize(kMaxWhat);
    return what;
}

// Does not validate the text; it only tracks strings and brackets. For "[[1" with maxDepth 1, the
// second bracket raises depth to 2 at index 1, so the result is 2.
std::size_t FindExcessNesting(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped byte cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return 0;
}

bool ParseJson(std::string_view text, Json& doc, JsonParseError* error, std::size_t maxDepth) {
    doc = nullptr;
    DepthLimitedSax sax(doc, maxDepth);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        // The builder itself refused a value; the parser does not say where.
        if (error != nullptr) *error = JsonParseError{0, DescribeJsonError(e.what())};
        doc = nullptr;
        return false;
    }
    if (ok) return true;
    if (error != nullptr) {
        // Must be tested first: a refused start ends the parse without a parse_error call, so the
        // handler holds neither position nor message and the text is scanned again for the byte.
        if (sax.too_deep()) {
            *error = JsonParseError{FindExcessNesting(text, maxDepth),
                                    "nesting deeper than " + std::to_string(maxDepth) + " levels"};
        } else {
            *error = JsonParseError{sax.error_byte(), DescribeJsonError(sax.what())};
        }
    }
    doc = nullptr;
    return false;
}

}  // namespace Common
