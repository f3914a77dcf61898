// init.cpp - registration of quorvel_ext's .Call entry points (entry.h);
// R_init_quorvel_ext is the object's only exported name.
#include "ext/r/entry.h"

#include <R_ext/Visibility.h>

namespace {

// Each row pairs the name R looks up with a function pointer and its argument count. The cast to
// DL_FUNC erases the signature, so the compiler cannot notice a count that disagrees with entry.h.
// R compares the count with the arguments of each .Call before jumping: engine_rows takes 8 SEXPs,
// so a call with 7 stops with an R error instead of reading a garbage argument. Change a row
// together with its declaration. R_registerRoutines reads rows until it meets a null name, so the
// last row must stay last.
const R_CallMethodDef call_methods[] = {
    {"glue_runif", reinterpret_cast<DL_FUNC>(&glue_runif), 2},
    {"glue_rnorm", reinterpret_cast<DL_FUNC>(&glue_rnorm), 4},
    {"glue_ppnda", reinterpret_cast<DL_FUNC>(&glue_ppnda), 2},
    {"glue_get_seeds", reinterpret_cast<DL_FUNC>(&glue_get_seeds), 1},
    {"glue_set_seeds", reinterpret_cast<DL_FUNC>(&glue_set_seeds), 2},
    {"engine_groups", reinterpret_cast<DL_FUNC>(&engine_groups), 5},
    {"engine_loglik", reinterpret_cast<DL_FUNC>(&engine_loglik), 5},
    {"engine_obs_scores", reinterpret_cast<DL_FUNC>(&engine_obs_scores), 6},
    {"engine_rows", reinterpret_cast<DL_FUNC>(&engine_rows), 8},
    {"engine_draws", reinterpret_cast<DL_FUNC>(&engine_draws), 7},
    {"engine_available_threads", reinterpret_cast<DL_FUNC>(&engine_available_threads), 0},
    {"engine_workspace", reinterpret_cast<DL_FUNC>(&engine_workspace), 2},
    {"engine_stop_threads", reinterpret_cast<DL_FUNC>(&engine_stop_threads), 0},
    {"design_rank", reinterpret_cast<DL_FUNC>(&design_rank), 3},
    {"missing_groups", reinterpret_cast<DL_FUNC>(&missing_groups), 4},
    {"missing_loglik", reinterpret_cast<DL_FUNC>(&missing_loglik), 5},
    {"missing_obs_terms", reinterpret_cast<DL_FUNC>(&missing_obs_terms), 7},
    {"missing_means", reinterpret_cast<DL_FUNC>(&missing_means), 5},
    {"pseudo_loglik", reinterpret_cast<DL_FUNC>(&pseudo_loglik), 7},
    {"pseudo_info_weights", reinterpret_cast<DL_FUNC>(&pseudo_info_weights), 6},
    {"pseudo_info_times", reinterpret_cast<DL_FUNC>(&pseudo_info_times), 7},
    {"pseudo_obs_scores", reinterpret_cast<DL_FUNC>(&pseudo_obs_scores), 6},
    {"pseudo_conditional", reinterpret_cast<DL_FUNC>(&pseudo_conditional), 5},
    {"pseudo_sandwich", reinterpret_cast<DL_FUNC>(&pseudo_sandwich), 4},
    {"pseudo_gibbs", reinterpret_cast<DL_FUNC>(&pseudo_gibbs), 4},
    {"library_negll_start", reinterpret_cast<DL_FUNC>(&library_negll_start), 5},
    {"library_negll_wait", reinterpret_cast<DL_FUNC>(&library_negll_wait), 1},
    {"nuts_state_new", reinterpret_cast<DL_FUNC>(&nuts_state_new), 6},
    {"nuts_state_layout", reinterpret_cast<DL_FUNC>(&nuts_state_layout), 2},
    {"nuts_state_valid", reinterpret_cast<DL_FUNC>(&nuts_state_valid), 3},
    {"nuts_run", reinterpret_cast<DL_FUNC>(&nuts_run), 8},
    {"nuts_log_density", reinterpret_cast<DL_FUNC>(&nuts_log_density), 4},
    {nullptr, nullptr, 0}};

}  // namespace

// R runs this once on loading the shared object and finds it by name, R_init_ followed by the
// object's name. Renaming the object therefore means renaming this function, and extern "C" keeps
// the name unmangled.
extern "C" void attribute_visible R_init_quorvel_ext(DllInfo* dll) {
    // The tables go by position: .C, .Call, .Fortran, .External. Only the second is filled.
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    // With FALSE, R does not fall back to searching the object's symbols, so an entry point
    // without a row in the table fails at lookup. Registered names given as strings still resolve.
    R_useDynamicSymbols(dll, FALSE);
}
