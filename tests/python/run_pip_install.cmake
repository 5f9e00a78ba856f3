# Installs the project with pip into a fresh virtual environment, as a user does, and imports the
# module there. The environment sees the system's packages (NumPy); pip uses no index, the
# distribution's setuptools (--no-build-isolation), and the module already built in BUILD_DIR.
file(REMOVE_RECURSE "${WORK_DIR}")

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

set(venv "${WORK_DIR}/venv")
run("${PYTHON}" -m venv --system-site-packages "${venv}")
run(${CMAKE_COMMAND} -E env "CODEGEN_CMAKE_BUILD_DIR=${BUILD_DIR}" PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
    "${venv}/bin/python" -m pip install --no-build-isolation --no-index "${SOURCE_DIR}")
run("${venv}/bin/python" -c [=[
import importlib.metadata, pathlib, sys
import codegen
from codegen import graph, low, mid

venv, version = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
where = pathlib.Path(codegen.__file__).resolve()
assert venv in where.parents, f"codegen imported from {where}, outside {venv}"
assert codegen.__version__ == version, (codegen.__version__, version)
assert importlib.metadata.version("codegen") == version, importlib.metadata.version("codegen")

g = graph.ComputeGraph()
x = g.host_input("x", [64, 128])
w = g.parameter("w", [128, 256])
g.set_outputs([g.gelu(g.gemm(x, w))])
rows = mid.TensorFormat(mid.Precision.F16, mid.Layout.row_sharded(4))
planned = mid.lower(g, mid.LoweringConfig(4).with_input(x, rows).with_input(w, rows), mid.ToyCostModel())
program = low.lower_to_tiles(planned, low.LowLoweringConfig(4))
print(f"codegen {codegen.__version__} from {where}: {len(program.shards)} shards")
]=] "${venv}" "${VERSION}")
message("${output}")
if(NOT output MATCHES ": 88 shards")
  message(FATAL_ERROR "the module pip installed lowers the road graph to other than 88 shards")
endif()
