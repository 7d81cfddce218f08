// Entry of the compiled core, vantor._native. Each kernel family lives in a source file of
// its own and adds its functions to the module through a bind_* function declared in
// bindings.hpp.
#include "bindings.hpp"
#include "cpu_features.hpp"

NB_MODULE(_native, m) {
    m.doc() = "Compiled kernels of vantor.";
    bind_forest(m);
    bind_kmedoids(m);
    bind_forest_proximity(m);
    bind_product_variance(m);
    bind_blade_energy(m);
    bind_leaf_table(m);
    bind_fusekernel(m);
    bind_fk_grid_forest(m);
    bind_fk_grid_spectral(m);
    bind_llm(m);
    bind_tree_constant(m);
    bind_local_ridge(m);
    bind_glm_split(m);
    bind_lasso(m);
    bind_gaminet_members(m);
    bind_gaminet_stage(m);
    bind_skm_kernel(m);
    bind_sorted_pool(m);
    bind_pooled_binning(m);
    bind_float_texts(m);
    bind_csv_fields(m);
    bind_row_keys(m);
    m.def(
        "cpu_features",
        [] {
            const vantor::CpuFeatures &features = vantor::cpu_features();
            nb::dict found;
            found["avx2"] = features.avx2;
            found["avx512f"] = features.avx512f;
            found["fma"] = features.fma;
            found["popcnt"] = features.popcnt;
            return found;
        },
        "The processor features whose wider paths the kernels take in this process: those the "
        "processor has, less those VANTOR_DISABLE_CPU_FEATURES names.");
}
