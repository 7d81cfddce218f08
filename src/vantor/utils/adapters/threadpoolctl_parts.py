"""threadpoolctl's private parts a thread bound relies on: a controller's `dynlib` (the loaded
library) and `_get_symbol` (a call of it looked up by name)."""


def width_calls(controller):
    """The library's own (read, set) calls of the width of a threadpoolctl `controller` (those
    that threadpoolctl itself makes, looked up once), or None where it has other ones (MKL, BLIS)."""
    api = getattr(controller, "internal_api", None)
    if api == "openmp":
        return controller.dynlib.omp_get_max_threads, controller.dynlib.omp_set_num_threads
    if api == "openblas":
        prefix = "omp" if getattr(controller, "threading_layer", None) == "openmp" else "openblas"
        read = controller._get_symbol("omp_get_max_threads" if prefix == "omp" else "openblas_get_num_threads")
        put = controller._get_symbol(f"{prefix}_set_num_threads")
        return (read, put) if read is not None and put is not None else None
    return None
