// codegen.place: placement of lowered programs on a machine, the memory plan and the manifest.
#include "codegen/place.hpp"
#include "convert.hpp"

namespace codegen_python {

// The trait sets `error` to true and `module` to codegen.place for PlacementError, the submodule
// in which bind_place defines the PlacementError class.
template <>
struct ErrorClass<codegen::place::PlacementError> {
    static constexpr bool error = true;
    static constexpr const char* module = "codegen.place";
};

namespace {

using namespace codegen::place;

// None when the check passes, else the message of the first broken promise.
py::object message_of(const std::expected<void, codegen::InvariantError>& checked) {
    // A passing check becomes None. A failing one yields only the InvariantError's message, as a
    // str.
    if (checked) return py::none();
    return py::str(checked.error().message);
}

}  // namespace

void bind_place(py::module_& place, py::handle error_base) {
    // The module file passes the package's top-level Error as error_base.
    define_error(place, "PlacementError", "Placement refused a program or a machine.", error_base);
    bind_all<MemoryRegion, MachineDescription, ArgumentForm, LiveBuffer, PlacedRegion,
             TileMemory, MemoryPlan, PlacedTile, Placement, TileData, ManifestShard, ManifestValue, ManifestTile,
             ManifestFile, Manifest>(place);

    // reinterpret_borrow wraps the class that bind_all already registered as a py::class_, so .def
    // can add methods to it.
    auto machine_class = py::reinterpret_borrow<py::class_<MachineDescription>>(py::type::of<MachineDescription>());
    using Builder = MachineDescription (MachineDescription::*)(std::uint32_t) const&;
    const std::pair<const char*, Builder> builders[] = {
        {"with_tile_memory", &MachineDescription::with_tile_memory},
        {"with_routine_bytes", &MachineDescription::with_routine_bytes},
        {"with_code_bytes", &MachineDescription::with_code_bytes},
        {"with_row_bytes", &MachineDescription::with_row_bytes},
        {"with_stack_bytes", &MachineDescription::with_stack_bytes},
        {"with_alignment", &MachineDescription::with_alignment},
    };
    // Each lambda captures its own member pointer by value. The builders array is local and is
    // gone once bind_place returns, so capturing by reference would not work.
    for (const auto& [name, builder] : builders) {
        machine_class.def(name, [builder](const MachineDescription& self, py::handle bytes) {
                              // The argument goes through from_python under the label "bytes"
                              // before the setter is called on self.
                              return (self.*builder)(from_python<std::uint32_t>(bytes, "bytes"));
                          },
                    py::arg("bytes"), "A copy of the machine with this setting changed.");
    }
    machine_class.def("routines", &MachineDescription::routines, "The routine region, from address 0.");
    machine_class.def("code", &MachineDescription::code, "The code region; the code is loaded at its start.");
    machine_class.def("rows", &MachineDescription::rows, "The region of the exchange rows.");
    machine_class.def("data", &MachineDescription::data, "The data region: the tables, then the shards.");
    machine_class.def("stack", &MachineDescription::stack, "The stack at the top of the tile's memory.");
    machine_class.def("code_address", &MachineDescription::code_address);
    machine_class.def("stack_address", &MachineDescription::stack_address, "The initial register 11.");
    machine_class.def("check", [](const MachineDescription& self) -> py::object {
        const auto checked = self.check();
        if (checked) return py::none();
        // The error of check is converted with py::str as it stands, while message_of reads the
        // .message field of an InvariantError.
        return py::str(checked.error());
    }, "None when the machine can be placed for, else why not.");

    // The two constants are copied into module attributes when the module is imported.
    place.attr("routine_entry_bytes") = routine_entry_bytes;
    place.attr("row_active_word") = row_active_word;
    place.def("place",
              [](const codegen::low::LowProgram& program, const MachineDescription& machine) {
                  std::expected<Placement, PlacementError> placement;
                  {
                      // Placement runs without the interpreter lock. unwrap runs after the block,
                      // when the lock is held again.
                      py::gil_scoped_release release;
                      placement = codegen::place::place(program, machine);
                  }
                  return unwrap(std::move(placement));
              },
              py::arg("program"), py::arg("machine") = MachineDescription{},
              "Places a lowered program on the machine: every tile's placed program and host program, the\n"
              "routine addresses and every shard's address; PlacementError if it does not fit.");
    place.def("plan_memory",
              [](const codegen::low::LowProgram& program, const MachineDescription& machine) {
                  // This runs with the lock held. unwrap raises only when plan_memory itself
                  // returns an error.
                  return unwrap(codegen::place::plan_memory(program, machine));
              },
              py::arg("program"), py::arg("machine") = MachineDescription{},
              "Every tile's memory figures, whether or not they fit the machine.");
    place.def("tile_data",
              [](const codegen::low::LowProgram& program, const Placement& placement, py::handle tile) {
                  // The tile index is read as a uint16 through from_python under the label "tile".
                  return unwrap(codegen::place::tile_data(program, placement, from_python<std::uint16_t>(tile, "tile")));
              },
              py::arg("program"), py::arg("placement"), py::arg("tile"),
              "A tile's tables, as the bytes its loader writes at the data region's start; PlacementError\n"
              "(InvalidProgram) for a tile the placement does not hold.");
    place.def("sha256_hex", [](const py::bytes& bytes) {
        // The string_view refers to the bytes object's own buffer, which stays alive for the whole
        // call. An empty bytes object gives a span of size 0.
        const std::string_view view = bytes;
        return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()));
    }, py::arg("data"), "The SHA-256 of `data` as 64 lower-case hexadecimal digits, as a manifest records it.");
    place.def("make_manifest", &make_manifest, py::arg("program"), py::arg("placement"),
              "The manifest: the machine, the routines, every tile's regions and host phases, every value's shards.");
    place.def("verify_placement",
              [](const codegen::low::LowProgram& program, const Placement& placement) {
                  // Only the first broken promise is reported, as a str, or None when there is
                  // none.
                  return message_of(verify_placement(program, placement));
              },
              py::arg("program"), py::arg("placement"), "None when the placement keeps its promises, else the first broken one.");
    place.def("verify_manifest",
              [](const codegen::low::LowProgram& program, const Placement& placement, const Manifest& manifest) {
                  return message_of(verify_manifest(program, placement, manifest));
              },
              py::arg("program"), py::arg("placement"), py::arg("manifest"),
              "None when the manifest describes the placement, else where it does not.");
    // Bound directly, so pybind11 converts all four arguments from their registered types.
    place.def("kernel_symbol", &kernel_symbol, py::arg("kernel"), py::arg("form"), py::arg("output"), py::arg("inputs"),
              "The routine a kernel run calls, from its kernel, argument form and precisions.");
}

}  // namespace codegen_python
