// Making CodegenError::Invalid from a message.
#include "codegen/emit/error.hpp"

namespace codegen {

CodegenError invalid(std::string_view message) { return CodegenError::Invalid{std::string(message)}; }

}  // namespace codegen
