// Registration functions of the kernel families bound into vantor._native.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

// These are global-scope declarations, so a definition must sit outside any namespace with this
// same signature, as bind_blade_energy does in blade_energy.cpp; otherwise a call to it fails at
// link time. Sources that include this header also take the nb alias from it.
void bind_forest(nb::module_ &m);
void bind_kmedoids(nb::module_ &m);
void bind_forest_proximity(nb::module_ &m);
void bind_product_variance(nb::module_ &m);
void bind_blade_energy(nb::module_ &m);
void bind_leaf_table(nb::module_ &m);
void bind_fusekernel(nb::module_ &m);
void bind_fk_grid_forest(nb::module_ &m);
void bind_fk_grid_spectral(nb::module_ &m);
void bind_llm(nb::module_ &m);
void bind_tree_constant(nb::module_ &m);
void bind_local_ridge(nb::module_ &m);
void bind_glm_split(nb::module_ &m);
void bind_lasso(nb::module_ &m);
void bind_gaminet_members(nb::module_ &m);
void bind_gaminet_stage(nb::module_ &m);
void bind_skm_kernel(nb::module_ &m);
void bind_sorted_pool(nb::module_ &m);
void bind_pooled_binning(nb::module_ &m);
void bind_float_texts(nb::module_ &m);
void bind_csv_fields(nb::module_ &m);
void bind_row_keys(nb::module_ &m);
