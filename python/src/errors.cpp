// The exception hierarchy: codegen.Error and one subclass per error type of the library.
#include <pybind11/eval.h>

#include <exception>
#include <new>

#include "convert.hpp"

namespace codegen_python {

namespace {

// The base class. An error carries its text form (its str and repr), the name of its variant,
// every field of the variant as an attribute, and its JSON form.
constexpr const char* base_source = R"(
class Error(Exception):
    """Base class of every error the library reports.

    str() and repr() give the error's text form; `variant` names its case, each field of the
    case is an attribute, and to_json() gives the JSON form that vekc prints."""

    def __init__(self, text, variant, fields, json):
        super().__init__(text)
        self.variant = variant
        self.fields = dict(fields)
        self._json = json
        for name, value in self.fields.items():
            setattr(self, name, value)

    def __str__(self):
        return self.args[0]

    def __repr__(self):
        return self.args[0]

    def __eq__(self, other):
        if type(self) is not type(other):
            return NotImplemented
        return self.args[0] == other.args[0]

    def __hash__(self):
        return hash((type(self), self.args[0]))

    def __reduce__(self):
        return (type(self), (self.args[0], self.variant, self.fields, self._json))

    def to_json(self):
        return self._json
)";

}  // namespace

void define_error(py::module_& scope, const char* name, const char* doc, py::handle base) {
    py::dict namespace_;
    namespace_["__module__"] = scope.attr("__name__");
    namespace_["__doc__"] = doc;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    scope.attr(name) = type(name, py::make_tuple(base), namespace_);
}

void bind_errors(py::module_& top, py::module_& graph, py::module_& mid, py::module_& low) {
    py::dict globals;
    globals["__name__"] = top.attr("__name__");
    globals["__builtins__"] = py::module_::import("builtins");
    py::exec(base_source, globals);
    py::object base = globals["Error"];
    top.attr("Error") = base;
    define_error(graph, "GraphError", "A construction call of the compute graph refused its arguments.", base);
    define_error(mid, "LayoutError", "A layout cannot hold a shape.", base);
    define_error(mid, "LoweringError", "Format planning failed.", base);
    define_error(low, "LowLoweringError", "Tile lowering failed.", base);
    define_error(top, "ExchangeError", "An instruction encoder rejected an operand.", base);
    define_error(top, "CodegenError", "Code emission failed.", base);
    define_error(top, "EmulatorError", "A run of the emulator did not reach the completion routine.", base);
    define_error(top, "InputError",
                 "A graph file or tile file is not acceptable; the message says where and why.", base);

    // Memory that runs out inside a call ends the call with codegen.OutOfMemoryError, of the
    // module's family and a MemoryError as well, instead of ending the interpreter.
    py::dict namespace_;
    namespace_["__module__"] = top.attr("__name__");
    namespace_["__doc__"] = "A call ran out of memory: an allocation of the library failed, and the call made nothing.";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    top.attr("OutOfMemoryError") =
        type("OutOfMemoryError", py::make_tuple(base, py::handle(PyExc_MemoryError)), namespace_);
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const std::bad_alloc&) {
            try {
                py::object error = make_error("codegen", "OutOfMemoryError", "out of memory", "OutOfMemory", py::dict(),
                                              "\"OutOfMemory\"");
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            } catch (py::error_already_set& python_error) {
                // Too little memory even for the exception: the interpreter's own error stands.
                python_error.restore();
            }
        }
    });
}

}  // namespace codegen_python
