// The lowered program's invariants as a test assertion.
#include "program_invariants.hpp"

#include <string>

namespace codegen::low::fixtures {

::testing::AssertionResult satisfies_program_invariants(const LowProgram& program) {
    const auto verified = verify(program);
    // A verified program passes with no message; otherwise the error's message is streamed into
    // the failure.
    if (verified) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << verified.error().message;
}

std::string work_kinds(const TileWorkList& list) {
    std::string kinds;
    for (const TileWork& work : list.work) {
        // Any work that is neither an exchange nor a kernel run is written as R.
        kinds.push_back(work.is<TileWork::Exchange>() ? 'E' : work.is<TileWork::Kernel>() ? 'K' : 'R');
    }
    return kinds;
}

}  // namespace codegen::low::fixtures
