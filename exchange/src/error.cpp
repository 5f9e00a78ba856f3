// The text form of ExchangeError.
#include "vek_exchange/error.hpp"

#include <ostream>

namespace vek_exchange {
namespace {

// Wraps the text in double quotes and puts a backslash before each " or \, so a"b becomes "a\"b".
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// One overload per case, so std::visit stops compiling if a case is added without one. Each
// overload appends to the caller's string.
struct Printer {
    std::string& out;

    // Numeric payloads are written in decimal, so tile 3 prints as Tile(3).
    void operator()(const ExchangeError::Tile& e) const { out += "Tile(" + std::to_string(e.tile) + ")"; }
    void operator()(const ExchangeError::DuplicateTile&) const { out += "DuplicateTile"; }
    void operator()(const ExchangeError::Count& e) const { out += "Count(" + std::to_string(e.count) + ")"; }
    void operator()(const ExchangeError::ReceiverSet&) const { out += "ReceiverSet"; }
    void operator()(const ExchangeError::Schedule& e) const {
        out += "Schedule(";
        append_quoted(out, e.message);
        out += ")";
    }
    void operator()(const ExchangeError::Address& e) const {
        out += "Address(" + std::to_string(e.address) + ")";
    }
    void operator()(const ExchangeError::HostPacket&) const { out += "HostPacket"; }
};

}  // namespace

std::string to_string(const ExchangeError& error) {
    std::string out;
    std::visit(Printer{out}, error.as_variant());
    return out;
}

std::ostream& operator<<(std::ostream& os, const ExchangeError& error) { return os << to_string(error); }

}  // namespace vek_exchange
