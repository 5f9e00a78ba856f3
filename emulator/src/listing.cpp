// Reading a trace: its calls alone, or a listing of one line per event.
#include <string>

#include "hex.hpp"
#include "vek_emulator/trace.hpp"

namespace vek_emulator {
namespace {

using detail::hex;

// Appends one event's text without the line break; the caller adds it. Each overload formats one
// kind of trace event.
struct Line {
    std::string& out;

    void operator()(const TraceEvent::Call& event) const {
        const RoutineCall& call = event.call;
        out += hex(call.call_site);
        // A call that names a return register is listed as a call; one without is listed as a
        // jump.
        out += call.return_register ? "  call " : "  jump ";
        out += call.routine;
        if (!call.arguments.empty()) {
            out += '(';
            for (std::size_t i = 0; i < call.arguments.size(); ++i) {
                if (i != 0) out += ", ";
                out += hex(call.arguments[i]);
            }
            out += ')';
        }
        out += " @" + hex(call.address);
        if (call.return_register) out += " -> r" + std::to_string(*call.return_register);
    }
    void operator()(const TraceEvent::PutSpecial& event) const {
        out += hex(event.address) + "  special " + std::to_string(event.special) + " <- " + hex(event.value);
    }
    void operator()(const TraceEvent::RawWord& event) const {
        out += hex(event.address) + "  word " + hex(event.word);
    }
};

}  // namespace

// Keeps only the call events, in trace order.
std::vector<RoutineCall> calls(const Trace& trace) {
    std::vector<RoutineCall> result;
    for (const TraceEvent& event : trace.events) {
        if (const auto* call = event.get_if<TraceEvent::Call>()) result.push_back(call->call);
    }
    return result;
}

std::string listing(const Trace& trace) {
    std::string out;
    for (const TraceEvent& event : trace.events) {
        std::visit(Line{out}, event.as_variant());
        out += '\n';
    }
    // The closing line counts executed words, singular for exactly one.
    out += std::to_string(trace.steps) + (trace.steps == 1 ? " word executed\n" : " words executed\n");
    return out;
}

}  // namespace vek_emulator
