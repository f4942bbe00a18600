// The engine as one translation unit: the sources by feature, included in
// the order of ops.h's list. Compiled apart, each of them carried its own
// copy of the debug information of Rcpp's headers, and the installed
// library grew from 4.6 MB to 6.9 MB; compiled together they take one
// copy, and calls between the features are inlined as within one file.
// src/Makevars builds this file and RcppExports.cpp only.

#include "checks.cpp"
#include "fingerprint.cpp"
#include "lag.cpp"
#include "lag_quick.cpp"
#include "group_stat.cpp"
#include "group_stat_ids.cpp"
#include "layout.cpp"
#include "order.cpp"
#include "scan.cpp"
#include "store.cpp"
#include "grid.cpp"
#include "window.cpp"
#include "demean.cpp"
#include "utils.cpp"
