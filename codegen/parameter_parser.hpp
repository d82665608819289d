#ifndef VELMORA_CODEGEN_PARAMETER_PARSER_HPP
#define VELMORA_CODEGEN_PARAMETER_PARSER_HPP

// Key/value collector of one configuration source.
//
// Configuration arrives as command-line style arguments ("-key=value"), as a
// JSON object with string values, or as a YAML map. The parser keeps argument
// and JSON pairs as text and YAML entries as YAML nodes, identifies every key
// also by its KeyDigest (the generated readers know declared keys only in
// that form), lets the typed reads convert and consume values, and finally
// refuses the configuration when a given key was never consumed.
//
// Errors are exceptions (the parser catches nothing):
//  - std::runtime_error: malformed argument, key not found, unused keys;
//  - std::invalid_argument: repeated key, value that does not convert;
//  - JSON and YAML syntax errors: the libraries' own exceptions.
//
// One parser serves one reading on one thread: construct, feed sources, run
// the readers, call checkUnused, destroy.

#include "codegen/key_digest.hpp"

#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ParameterParser {
public:
    ParameterParser();
    // Virtual because checkUnused is: a derived parser deleted through a base
    // pointer must be destroyed whole.
    virtual ~ParameterParser();

    ParameterParser(const ParameterParser &) = delete;
    ParameterParser &operator=(const ParameterParser &) = delete;

    // Adds arguments 1 .. argc-1 (argv[0] is the program name) of the form
    // -key=value, --key=value, -key (empty value). Throws std::runtime_error
    // "invalid parameter <argument>" for an argument without a leading '-' or
    // with nothing after the dashes; earlier arguments stay added.
    void parseArgs(int argc, char **argv);

    // Reads one JSON value from the stream (text after it is ignored). null and
    // [] add nothing; an object's members, which must all be strings, are
    // added in ascending byte-wise key order.
    void parseJson(std::istream &in);

    // Loads one YAML document and stores its top-level entries as nodes; a
    // later entry with the same key replaces an earlier one. Entries are not
    // checked for duplicates and never pass through add().
    void parseYaml(std::istream &in);

    // Stores one pair. The key "allowDuplicateParameters" with the value "" or
    // "true" is not stored but lets later pairs repeat a key (the later value
    // wins); otherwise a repeated key throws std::invalid_argument.
    void add(const std::string &key, const std::string &value);

    // Whether the key has a value in the pairs or a defined YAML node (an
    // explicit YAML null counts). None of these consume the key.
    bool has(const std::string &key) const;
    bool hasDigest(const KeyDigest &digest) const;
    std::optional<std::string> keyOfDigest(const KeyDigest &digest) const;

    void registerKey(const std::string &key);

    // Pure functions: the digest of a text (see key_digest.hpp) and whether a
    // text has the given digest.
    static KeyDigest keyDigest(const std::string &text);
    static bool digestMatches(const KeyDigest &digest, const std::string &text);

    // Typed reads for int, unsigned int, float, double, bool, std::string,
    // std::vector<int>, std::vector<double> and std::vector<std::string>.
    // A pair's text is read before a YAML node of the same key. The key is
    // consumed before the conversion, so a failed read also consumes it.
    template <class T> T get(const std::string &key);

    // get<T> of the key registered for the digest. Callers ask hasDigest first;
    // an unknown digest throws std::runtime_error.
    template <class T> T getByDigest(const KeyDigest &digest);

    // When the key was given: warns "the '<key>' parameter is deprecated"
    // (followed by ": <explanation>" when there is one) and consumes the key.
    void warnDeprecated(const std::string &key, const std::string &explanation);

    // Given keys (pairs and YAML entries) that were never consumed, sorted.
    std::set<std::string> unusedKeys() const;

    // Throws std::runtime_error "invalid parameter(s): <key> <key> ..." when
    // any given key was never consumed.
    virtual void checkUnused() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// The value types get and getByDigest read. The source instantiates them for
// exactly this list, so a type added here is declared and defined together.
#define VELMORA_PARAMETER_PARSER_READ_TYPES(X)                                                     \
    X(int)                                                                                         \
    X(unsigned int)                                                                                \
    X(float)                                                                                       \
    X(double)                                                                                      \
    X(bool)                                                                                        \
    X(std::string)                                                                                 \
    X(std::vector<int>)                                                                            \
    X(std::vector<double>)                                                                         \
    X(std::vector<std::string>)

#define VELMORA_PARAMETER_PARSER_READ(T)                                                           \
    extern template T ParameterParser::get<T>(const std::string &);                                \
    extern template T ParameterParser::getByDigest<T>(const KeyDigest &);
VELMORA_PARAMETER_PARSER_READ_TYPES(VELMORA_PARAMETER_PARSER_READ)
#undef VELMORA_PARAMETER_PARSER_READ

#endif
