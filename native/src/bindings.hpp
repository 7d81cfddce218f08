// Registration functions of the kernel families bound into vantor._native.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

void bind_fusekernel(nb::module_ &m);
