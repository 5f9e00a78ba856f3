// The parts of the conversions that are not templates: names, errors and sequence views.
#include "convert.hpp"

#include <array>

namespace codegen_python {

// A field name equal to a Python keyword, compared case-sensitively, gets a trailing underscore:
// "from" becomes "from_", while "From" is unchanged.
std::string attribute_name(std::string_view field) {
    static constexpr std::array keywords = {"False", "None", "True", "and", "as", "assert", "async", "await",
                                            "break", "class", "continue", "def", "del", "elif", "else", "except",
                                            "finally", "for", "from", "global", "if", "import", "in", "is",
                                            "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try",
                                            "while", "with", "yield"};
    std::string name(field);
    for (const char* keyword : keywords) {
        if (name == keyword) return name + "_";
    }
    return name;
}

py::object make_error(const char* module_path, std::string_view class_name, const std::string& text_form,
                      std::string_view variant, py::dict fields, const std::string& json_form) {
    // The module is imported and the class looked up by name on every call, and the instance is
    // built from four positional arguments.
    py::object cls = py::module_::import(module_path).attr(py::str(std::string(class_name)));
    return cls(text_form, std::string(variant), fields, json_form);
}

void raise(py::object error) {
    // Sets the pending Python error to the instance and its own type; the throw then carries that
    // pending error out to the pybind11 boundary, where it is raised in Python.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::str string_to_python(std::string_view value) {
    // The "replace" handler turns invalid bytes into U+FFFD. A null result means Python has
    // already set an error, which is rethrown; reinterpret_steal takes ownership of the new
    // reference.
    PyObject* decoded = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

void type_error(std::string_view what, std::string_view expected, py::handle got) {
    // Produces a message such as "shape: expected a sequence, got str 'abc'".
    throw py::type_error(std::string(what) + ": expected " + std::string(expected) + ", got " +
                         std::string(py::str(py::type::handle_of(got).attr("__name__"))) + " " +
                         std::string(py::repr(got)));
}

void value_error(const std::string& message) { throw py::value_error(message); }

py::list sequence_from_python(py::handle object, std::string_view what) {
    // Str, bytes and dict are iterable but refused: the first two would split into characters and
    // the last would yield only its keys.
    if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || PyDict_Check(object.ptr()) ||
        !py::hasattr(object, "__iter__")) {
        type_error(what, "a sequence", object);
    }
    py::list items;
    // The object is iterated exactly once into a list, so a generator is consumed a single time
    // and callers can then index the result.
    for (py::handle item : object) items.append(item);
    return items;
}

namespace {

py::object view_item(const SequenceView& view, Py_ssize_t index) {
    const auto size = static_cast<Py_ssize_t>(view.size);
    // Negative indices count from the end as in Python: with size 3, -1 becomes 2, and -4 becomes
    // -1, which raises IndexError.
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw py::index_error("sequence index out of range");
    return view.item(view.items, static_cast<std::size_t>(index), view.owner);
}

py::list view_list(const SequenceView& view) {
    py::list items;
    for (std::size_t i = 0; i < view.size; ++i) items.append(view.item(view.items, i, view.owner));
    return items;
}

}  // namespace

void bind_sequence_view(py::module_& top) {
    py::class_<SequenceView> cls(top, "SequenceView",
                                 "A read-only sequence inside a record; its items refer into the record.");
    cls.def("__len__", [](const SequenceView& self) { return self.size; });
    cls.def("__getitem__", [](const SequenceView& self, Py_ssize_t index) { return view_item(self, index); });
    cls.def("__getitem__", [](const SequenceView& self, const py::slice& slice) {
        Py_ssize_t start = 0, stop = 0, step = 0, length = 0;
        // compute clamps the slice to the view's size; with size 5, [::-2] gives start 4, step -2
        // and length 3, which selects items 4, 2 and 0. The result is a list of those items, not a
        // view.
        if (!slice.compute(static_cast<Py_ssize_t>(self.size), &start, &stop, &step, &length)) {
            throw py::error_already_set();
        }
        py::list items;
        for (Py_ssize_t i = 0; i < length; ++i) items.append(view_item(self, start + i * step));
        return items;
    });
    // Every item is converted up front into a list, and the iterator runs over that list.
    cls.def("__iter__", [](const SequenceView& self) { return py::iter(view_list(self)); });
    cls.def("__eq__", [](const SequenceView& self, py::object other) -> py::object {
        // Returning NotImplemented for a str, or for any object lacking __len__ or __getitem__,
        // lets Python try the other operand's comparison. Otherwise equality compares lengths and
        // then each pair of items with ==, so a view of [1, 2] equals (1, 2).
        if (PyUnicode_Check(other.ptr()) || !py::hasattr(other, "__len__") || !py::hasattr(other, "__getitem__")) {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        if (py::len(other) != self.size) return py::bool_(false);
        for (std::size_t i = 0; i < self.size; ++i) {
            if (!view_item(self, static_cast<Py_ssize_t>(i)).equal(other[py::int_(i)])) return py::bool_(false);
        }
        return py::bool_(true);
    });
    cls.def("__repr__", [](const SequenceView& self) { return self.text_form(self.items); });
    cls.def("to_json", [](const SequenceView& self) { return self.json_form(self.items); });
    // Because equality depends on contents, the class is made unhashable.
    cls.attr("__hash__") = py::none();
    // Registering the class as a virtual subclass makes isinstance(view, collections.abc.Sequence)
    // true.
    py::module_::import("collections.abc").attr("Sequence").attr("register")(cls);
}

}  // namespace codegen_python
