// Conversions between the library's records and Python objects, driven by the records' own
// descriptions: every described record, union and enumeration gets its Python class from here.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codegen/codegen.hpp"
#include "codegen/io/json_form.hpp"
#include "vek_emulator/emulator.hpp"
#include "vek_emulator/trace.hpp"

namespace codegen_python {

namespace py = pybind11;
namespace text = codegen::text;

// ---- Error unions: raised as exceptions, one class per error type ----

// Where the exception class of an error union lives: `codegen` or one of its submodules.
template <class T>
struct ErrorClass {
    static constexpr bool error = false;
};
#define CODEGEN_PYTHON_ERROR(Type, module_path)             \
    template <>                                             \
    struct ErrorClass<Type> {                               \
        static constexpr bool error = true;                 \
        static constexpr const char* module = module_path;  \
    };
CODEGEN_PYTHON_ERROR(codegen::graph::GraphError, "codegen.graph")
CODEGEN_PYTHON_ERROR(codegen::mid::LayoutError, "codegen.mid")
CODEGEN_PYTHON_ERROR(codegen::mid::LoweringError, "codegen.mid")
CODEGEN_PYTHON_ERROR(codegen::low::LowLoweringError, "codegen.low")
CODEGEN_PYTHON_ERROR(vek_exchange::ExchangeError, "codegen")
CODEGEN_PYTHON_ERROR(codegen::CodegenError, "codegen")
CODEGEN_PYTHON_ERROR(vek_emulator::EmulatorError, "codegen")
#undef CODEGEN_PYTHON_ERROR

// The attribute name of a field: a Python keyword takes a trailing underscore (`from_`).
std::string attribute_name(std::string_view field);

// An exception instance of class `module_path.class_name` carrying the text form, the variant
// name, the fields and the JSON form; not raised.
py::object make_error(const char* module_path, std::string_view class_name, const std::string& text_form,
                      std::string_view variant, py::dict fields, const std::string& json_form);

// Raises `error` (an instance made by make_error) as the pending Python exception.
[[noreturn]] void raise(py::object error);

// ---- Read-only views of the sequences inside records ----

// A sequence of a record that Python holds: elements are converted when read, and refer into
// the record, which the view keeps alive. Records are never changed once Python sees them.
struct SequenceView {
    py::object owner;
    const void* items = nullptr;
    std::size_t size = 0;
    py::object (*item)(const void* items, std::size_t index, py::handle owner) = nullptr;
    std::string (*text_form)(const void* items) = nullptr;
    std::string (*json_form)(const void* items) = nullptr;
};

template <class T>
py::object to_python(const T& value, py::handle owner = py::handle());

template <class T>
T from_python(py::handle object, std::string_view what);

template <class V>
py::object sequence_to_python(const V& values, py::handle owner) {
    if (!owner) {
        py::list list;
        for (const auto& item : values) list.append(to_python(item, py::handle()));
        return list;
    }
    SequenceView view;
    view.owner = py::reinterpret_borrow<py::object>(owner);
    view.items = &values;
    view.size = values.size();
    view.item = [](const void* items, std::size_t index, py::handle parent) {
        return to_python((*static_cast<const V*>(items))[index], parent);
    };
    view.text_form = [](const void* items) { return text::to_string(*static_cast<const V*>(items)); };
    view.json_form = [](const void* items) { return codegen::io::to_json(*static_cast<const V*>(items)); };
    return py::cast(std::move(view));
}

// A string of the library as Python text; bytes that are not UTF-8 become U+FFFD.
py::str string_to_python(std::string_view value);

template <class T>
py::object described_to_python(const T& value, py::handle owner);

// The Python form of a value of the library. With an owner (the Python object holding `value`),
// records and sequences refer into it; without, everything is copied.
template <class T>
py::object to_python(const T& value, py::handle owner) {
    if constexpr (std::is_same_v<T, bool>) {
        return py::bool_(value);
    } else if constexpr (std::is_integral_v<T>) {
        return py::int_(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return py::float_(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return string_to_python(std::string_view(value));
    } else if constexpr (std::is_same_v<T, codegen::InvariantError>) {
        // A broken promise is its message (what PlacementError.InvalidProgram carries).
        return string_to_python(value.message);
    } else if constexpr (std::is_same_v<T, codegen::graph::TensorShape>) {
        py::list dims;
        for (const std::uint32_t d : value.dimensions) dims.append(d);
        return dims;
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return py::bytes(reinterpret_cast<const char*>(value.data()), value.size());
    } else if constexpr (text::is_id<T>::value) {
        return py::cast(value);
    } else if constexpr (text::is_optional<T>::value) {
        return value.has_value() ? to_python(*value, owner) : py::none();
    } else if constexpr (text::is_sequence<T>::value) {
        return sequence_to_python(value, owner);
    } else if constexpr (text::is_set<T>::value) {
        py::list items;
        for (const auto& item : value) items.append(to_python(item, py::handle()));
        return py::reinterpret_steal<py::object>(PyFrozenSet_New(items.ptr()));
    } else if constexpr (text::is_map<T>::value) {
        py::dict dict;
        for (const auto& [key, item] : value) dict[to_python(key, py::handle())] = to_python(item, owner);
        return dict;
    } else if constexpr (text::is_box<T>::value || text::is_shared<T>::value) {
        return to_python(*value, owner);
    } else {
        static_assert(text::Described<T>, "no Python form for this type");
        return described_to_python(value, owner);
    }
}

// The fields of a union case or record as a dict of copies, under their attribute names.
template <class T>
py::dict fields_to_python(const T& value) {
    using D = text::Describe<T>;
    py::dict fields;
    if constexpr (D::form == text::Form::Record) {
        D::fields(value, [&](std::string_view name, const auto& field) {
            fields[py::str(attribute_name(name))] = to_python(field);
        });
    } else if constexpr (D::form == text::Form::Newtype) {
        D::fields(value, [&](std::string_view, const auto& field) {
            fields[py::str(attribute_name(D::payload))] = to_python(field);
        });
    }
    return fields;
}

// The exception instance of an error union, not raised.
template <class E>
py::object error_to_python(const E& error) {
    return std::visit(
        [&](const auto& alternative) {
            using Case = std::decay_t<decltype(alternative)>;
            return make_error(ErrorClass<E>::module, text::Describe<E>::name, text::to_string(error),
                              text::Describe<Case>::name, fields_to_python(alternative), codegen::io::to_json(error));
        },
        error.as_variant());
}

template <class E>
[[noreturn]] void raise_error(const E& error) {
    raise(error_to_python(error));
}

// The value of a library call, or its error raised.
template <class T, class E>
T unwrap(std::expected<T, E>&& result) {
    if (!result.has_value()) raise_error(result.error());
    return std::move(*result);
}
template <class E>
void unwrap(std::expected<void, E>&& result) {
    if (!result.has_value()) raise_error(result.error());
}

template <class T>
py::object described_to_python(const T& value, py::handle owner) {
    using D = text::Describe<T>;
    if constexpr (ErrorClass<T>::error) {
        return error_to_python(value);
    } else if constexpr (D::form == text::Form::Transparent) {
        py::object out;
        D::fields(value, [&](std::string_view, const auto& field) { out = to_python(field, owner); });
        return out;
    } else if constexpr (D::form == text::Form::Enum) {
        return py::cast(value);
    } else if (owner) {
        return py::cast(&value, py::return_value_policy::reference_internal, owner);
    } else {
        return py::cast(value);
    }
}

// ---- From Python ----

// Raised for a Python value of the wrong kind or range: a TypeError or a ValueError naming `what`.
[[noreturn]] void type_error(std::string_view what, std::string_view expected, py::handle got);
[[noreturn]] void value_error(const std::string& message);

template <std::integral T>
T integer_from_python(py::handle object, std::string_view what) {
    if (PyBool_Check(object.ptr()) || !PyLong_Check(object.ptr())) type_error(what, "an integer", object);
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (overflow == 0 && !PyErr_Occurred()) {
        if (std::in_range<T>(value)) return static_cast<T>(value);
    } else if (overflow > 0 && std::is_unsigned_v<T>) {
        PyErr_Clear();
        const unsigned long long big = PyLong_AsUnsignedLongLong(object.ptr());
        if (!PyErr_Occurred() && std::in_range<T>(big)) return static_cast<T>(big);
    }
    PyErr_Clear();
    value_error(std::string(what) + ": " + std::string(py::str(object)) + " is outside " +
                std::to_string(std::numeric_limits<T>::min()) + " to " + std::to_string(std::numeric_limits<T>::max()));
}

// Any iterable but a string or bytes, as a list.
py::list sequence_from_python(py::handle object, std::string_view what);

template <class T>
T from_python(py::handle object, std::string_view what) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!PyBool_Check(object.ptr())) type_error(what, "a bool", object);
        return object.ptr() == Py_True;
    } else if constexpr (std::is_integral_v<T>) {
        return integer_from_python<T>(object, what);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!PyFloat_Check(object.ptr()) && (PyBool_Check(object.ptr()) || !PyLong_Check(object.ptr()))) {
            type_error(what, "a number", object);
        }
        return static_cast<T>(object.cast<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!PyUnicode_Check(object.ptr())) type_error(what, "a str", object);
        return object.cast<std::string>();
    } else if constexpr (std::is_same_v<T, codegen::graph::TensorShape>) {
        codegen::graph::TensorShape shape;
        for (py::handle item : sequence_from_python(object, what)) {
            shape.dimensions.push_back(integer_from_python<std::uint32_t>(item, what));
        }
        return shape;
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        if (PyBytes_Check(object.ptr()) || PyByteArray_Check(object.ptr())) {
            const std::string bytes = object.cast<std::string>();
            return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        }
        std::vector<std::uint8_t> out;
        for (py::handle item : sequence_from_python(object, what)) out.push_back(integer_from_python<std::uint8_t>(item, what));
        return out;
    } else if constexpr (text::is_optional<T>::value) {
        if (object.is_none()) return T{};
        return T{from_python<typename T::value_type>(object, what)};
    } else if constexpr (text::is_sequence<T>::value) {
        T out;
        for (py::handle item : sequence_from_python(object, what)) {
            out.push_back(from_python<typename T::value_type>(item, what));
        }
        return out;
    } else if constexpr (text::is_set<T>::value) {
        T out;
        for (py::handle item : sequence_from_python(object, what)) {
            out.insert(from_python<typename T::value_type>(item, what));
        }
        return out;
    } else if constexpr (text::is_map<T>::value) {
        if (!PyDict_Check(object.ptr())) type_error(what, "a dict", object);
        T out;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(object)) {
            out.insert_or_assign(from_python<typename T::key_type>(key, what),
                                 from_python<typename T::mapped_type>(item, what));
        }
        return out;
    } else if constexpr (text::is_box<T>::value || text::is_shared<T>::value) {
        return T(from_python<std::decay_t<decltype(*std::declval<T>())>>(object, what));
    } else {
        // Loaded as a bound function's argument is, so registered implicit conversions apply.
        py::detail::make_caster<T> caster;
        if (!caster.load(object, true)) type_error(what, text::Describe<T>::name, object);
        return py::detail::cast_op<T>(std::move(caster));
    }
}

// Fills the fields of a record or union case from positional and keyword arguments, in field
// order; a field not given keeps its default. Unknown or repeated names are TypeErrors.
template <class T>
void assign_fields(T& value, std::string_view type_name, const py::args& args, const py::kwargs& kwargs) {
    using D = text::Describe<T>;
    std::size_t position = 0;
    std::size_t used = 0;
    auto assign = [&](std::string_view raw, auto& field) {
        using F = std::decay_t<decltype(field)>;
        const std::string name = attribute_name(raw);
        const std::string what = std::string(type_name) + "." + name;
        const bool positional = position < args.size();
        const bool keyword = kwargs.contains(py::str(name));
        if (positional && keyword) {
            throw py::type_error(std::string(type_name) + "() got multiple values for argument '" + name + "'");
        }
        if (positional) field = from_python<F>(args[position], what);
        if (keyword) {
            field = from_python<F>(kwargs[py::str(name)], what);
            ++used;
        }
        ++position;
    };
    if constexpr (D::form == text::Form::Record) {
        D::fields(value, [&](std::string_view name, auto& field) { assign(name, field); });
    } else if constexpr (D::form == text::Form::Newtype) {
        D::fields(value, [&](std::string_view, auto& field) { assign(D::payload, field); });
    }
    if (args.size() > position) {
        throw py::type_error(std::string(type_name) + "() takes " + std::to_string(position) +
                             " positional arguments but " + std::to_string(args.size()) + " were given");
    }
    if (used != kwargs.size()) {
        for (auto [key, item] : kwargs) {
            bool known = false;
            auto check = [&](std::string_view raw) { known = known || attribute_name(raw) == py::cast<std::string>(key); };
            if constexpr (D::form == text::Form::Record) {
                D::fields(value, [&](std::string_view name, const auto&) { check(name); });
            } else if constexpr (D::form == text::Form::Newtype) {
                check(D::payload);
            }
            if (!known) {
                throw py::type_error(std::string(type_name) + "() got an unexpected keyword argument '" +
                                     py::cast<std::string>(key) + "'");
            }
        }
    }
}

// The field called `name` of a record or union case, referring into `owner`; nothing if none.
template <class T>
py::object field_by_name(const T& value, std::string_view name, py::handle owner) {
    using D = text::Describe<T>;
    py::object out;
    if constexpr (D::form == text::Form::Record) {
        D::fields(value, [&](std::string_view field_name, const auto& field) {
            if (!out && attribute_name(field_name) == name) out = to_python(field, owner);
        });
    } else if constexpr (D::form == text::Form::Newtype) {
        if (attribute_name(D::payload) == name) {
            D::fields(value, [&](std::string_view, const auto& field) { out = to_python(field, owner); });
        }
    }
    return out;
}

// ---- Python classes of described types ----

// Text form, JSON form, equality and hashing, shared by every record and union class.
template <class T, class Class>
void add_common(Class& cls) {
    cls.def("__repr__", [](const T& self) { return text::to_string(self); });
    cls.def("to_json", [](const T& self) { return codegen::io::to_json(self); },
            "The JSON form that vekc prints, on one line.");
    cls.def("__eq__", [](const T& self, py::object other) -> py::object {
        if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self == other.cast<const T&>());
    });
    cls.def("__ne__", [](const T& self, py::object other) -> py::object {
        if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(!(self == other.cast<const T&>()));
    });
    cls.def("__hash__", [](const T& self) { return py::hash(py::str(text::to_string(self))); });
    cls.def("__copy__", [](const T& self) { return self; });
    cls.def("__deepcopy__", [](const T& self, py::handle) { return self; });
}

// A record: one read-only attribute per field, a constructor taking the fields in order or by
// name (each one left out keeping its default).
template <class T>
py::class_<T> bind_record(py::handle scope, bool generic_init = true) {
    using D = text::Describe<T>;
    static_assert(D::form == text::Form::Record || D::form == text::Form::Unit);
    const std::string name(D::name);
    py::class_<T> cls(scope, name.c_str());
    T sample{};
    std::size_t index = 0;
    D::fields(sample, [&](std::string_view field_name, const auto&) {
        const std::size_t at = index++;
        cls.def_property_readonly(attribute_name(field_name).c_str(), [at](py::handle self) {
            const T& value = self.cast<const T&>();
            py::object out;
            std::size_t k = 0;
            D::fields(value, [&](std::string_view, const auto& field) {
                if (k++ == at) out = to_python(field, self);
            });
            return out;
        });
    });
    if (generic_init) {
        cls.def(py::init([name](const py::args& args, const py::kwargs& kwargs) {
            T value{};
            assign_fields(value, name, args, kwargs);
            return value;
        }));
    }
    add_common<T>(cls);
    return cls;
}

// One case of a tagged union `U`: a case without fields is a class attribute, one with fields a
// static factory taking them in order or by name.
template <class U, class Case>
void bind_union_case(py::class_<U>& cls) {
    using D = text::Describe<Case>;
    const std::string case_name(D::name);
    if constexpr (D::form == text::Form::Unit) {
        cls.attr(case_name.c_str()) = py::cast(U(Case{}));
    } else {
        cls.def_static(case_name.c_str(), [case_name](const py::args& args, const py::kwargs& kwargs) {
            Case value{};
            assign_fields(value, case_name, args, kwargs);
            return U(std::move(value));
        });
    }
}

// Every case of `U`, in the variant's order. The cases come as a plain parameter pack deduced
// from the variant type: an index sequence expanded inside a generic lambda crashes Clang 19.
template <class U, class... Cases>
void bind_union_cases(py::class_<U>& cls, std::type_identity<std::variant<Cases...>>) {
    (bind_union_case<U, Cases>(cls), ...);
}

// A tagged union: `variant` names its case, the case's fields read as attributes, a case without
// fields is a class attribute (`Precision.F16`) and one with fields a static factory
// (`Precision.F8F143(-3)`).
template <class U>
py::class_<U> bind_union(py::handle scope) {
    py::class_<U> cls(scope, std::string(text::Describe<U>::name).c_str());
    cls.def_property_readonly("variant", [](const U& self) {
        return std::visit([](const auto& alternative) {
            return std::string(text::Describe<std::decay_t<decltype(alternative)>>::name);
        }, self.as_variant());
    }, "The name of the case this value holds.");
    cls.def("__getattr__", [](py::handle self, const std::string& name) {
        const U& value = self.cast<const U&>();
        py::object out = std::visit([&](const auto& alternative) { return field_by_name(alternative, name, self); },
                                    value.as_variant());
        if (!out) {
            throw py::attribute_error("'" + std::string(text::Describe<U>::name) + "' value " +
                                      text::to_string(value) + " has no attribute '" + name + "'");
        }
        return out;
    });
    add_common<U>(cls);
    bind_union_cases(cls, std::type_identity<typename U::variant_type>{});
    return cls;
}

// An enumeration whose values print as their names.
template <class E>
py::enum_<E> bind_enum(py::handle scope) {
    using D = text::Describe<E>;
    py::enum_<E> cls(scope, std::string(D::name).c_str());
    for (std::size_t i = 0; i < D::names.size(); ++i) {
        cls.value(std::string(D::names[i]).c_str(), static_cast<E>(i));
    }
    cls.def("__repr__", [](E self) { return text::to_string(self); });
    cls.def("__str__", [](E self) { return text::to_string(self); });
    cls.def("to_json", [](E self) { return codegen::io::to_json(self); });
    return cls;
}

// An identifier: made from its number, printed as `Name(number)`, usable as an index.
template <class Id>
py::class_<Id> bind_id(py::handle scope) {
    py::class_<Id> cls(scope, std::string(text::Describe<Id>::name).c_str());
    cls.def(py::init([](py::handle number) {
        return Id(integer_from_python<std::uint32_t>(number, text::Describe<Id>::name));
    }), py::arg("index"));
    cls.def("index", &Id::index, "The identifier's number.");
    cls.def("__index__", &Id::index);
    cls.def("__repr__", [](Id self) { return text::to_string(self); });
    cls.def("to_json", [](Id self) { return codegen::io::to_json(self); });
    cls.def("__hash__", [](Id self) { return py::hash(py::int_(self.index())); });
    cls.def("__eq__", [](Id self, py::object other) -> py::object {
        if (!py::isinstance<Id>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self == other.cast<Id>());
    });
    cls.def("__ne__", [](Id self, py::object other) -> py::object {
        if (!py::isinstance<Id>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(!(self == other.cast<Id>()));
    });
    cls.def("__lt__", [](Id self, Id other) { return self.index() < other.index(); });
    cls.def("__le__", [](Id self, Id other) { return self.index() <= other.index(); });
    cls.def("__gt__", [](Id self, Id other) { return self.index() > other.index(); });
    cls.def("__ge__", [](Id self, Id other) { return self.index() >= other.index(); });
    return cls;
}

// Binds every type in order: records, unions, enumerations and identifiers alike.
template <class T>
void bind_described(py::handle scope) {
    if constexpr (text::is_id<T>::value) {
        bind_id<T>(scope);
    } else if constexpr (text::Describe<T>::form == text::Form::Union) {
        bind_union<T>(scope);
    } else if constexpr (text::Describe<T>::form == text::Form::Enum) {
        bind_enum<T>(scope);
    } else {
        bind_record<T>(scope);
    }
}

template <class... T>
void bind_all(py::handle scope) {
    (bind_described<T>(scope), ...);
}

// A new exception class `name` in `scope`, derived from `base`.
void define_error(py::module_& scope, const char* name, const char* doc, py::handle base);

// The binding of each part of the module.
void bind_errors(py::module_& top, py::module_& graph, py::module_& mid, py::module_& low);
void bind_sequence_view(py::module_& top);
void bind_graph(py::module_& graph);
void bind_mid(py::module_& mid);
void bind_low(py::module_& low);
void bind_emit(py::module_& top);
void bind_files(py::module_& top);
void bind_place(py::module_& place, py::handle error_base);
#ifdef CODEGEN_PYTHON_SIM
void bind_sim(py::module_& sim, py::handle error_base);
void bind_machine(py::module_& machine);
#endif

}  // namespace codegen_python
