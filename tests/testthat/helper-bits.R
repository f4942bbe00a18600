# Helpers for bit-exact comparisons of doubles.

# -0 made at run time from its bit pattern: the byte-code compiler may fold a
# literal -0 into 0.
neg_zero <- function() {
  readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0, 0x80)), "double", size = 8,
          endian = "little")
}

# Checks that two doubles agree bit for bit: NA against NA, NaN against NaN,
# -0 against -0, everything else by its bits. NaN payloads are not compared:
# the sign and payload of a NaN made by arithmetic depend on the hardware.
same_bits <- function(actual, expected) {
  ok <- typeof(actual) == "double" &&
    identical(attributes(actual), attributes(expected)) &&
    length(actual) == length(expected) &&
    identical(is.nan(actual), is.nan(expected)) &&
    identical(is.na(actual), is.na(expected))
  if (!ok) {
    return(FALSE)
  }
  keep <- !is.na(expected)
  identical(unclass(actual)[keep], unclass(expected)[keep], num.eq = FALSE)
}

expect_bits <- function(actual, expected, label = NULL) {
  label <- label %||% paste(deparse(substitute(actual)), collapse = "")
  expect(same_bits(actual, expected),
         sprintf("%s is not bit-identical to the expected value.\nactual:   %s\nexpected: %s",
                 label, show_bits(actual), show_bits(expected)))
  invisible(actual)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Prints doubles with full precision and a visible sign for zeros.
show_bits <- function(x) {
  if (!is.double(x)) {
    return(paste0("<", typeof(x), "> ", paste(format(x), collapse = ", ")))
  }
  out <- ifelse(is.nan(x), "NaN",
                ifelse(is.na(x), "NA",
                       ifelse(x == 0 & 1 / x < 0, "-0",
                              sprintf("%.17g", x))))
  paste(out, collapse = ", ")
}

# Captures the condition an expression signals, or NULL.
catch_condition <- function(expr) {
  tryCatch({
    expr
    NULL
  }, condition = function(cnd) cnd)
}

# The class vectors of the routines' error conditions.
refused_class <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
stopped_class <- c("Rcpp::exception", "C++Error", "error", "condition")

not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].",
          type, target)
}

# A copy that shares no memory with the original.
deep_copy <- function(x) {
  unserialize(serialize(x, NULL))
}

# valgrind emulates x87 arithmetic in 64-bit doubles, so long double sums
# lose their extra bits under it; tools/valgrind.sh sets this variable.
skip_if_emulated_fpu <- function() {
  skip_if(nzchar(Sys.getenv("CORVALEN_EMULATED_FPU")),
          "long double arithmetic is emulated in double precision")
}

# The messages of refused group ids and periods.
group_msg <- paste("%s must be a vector of group ids (integer, double,",
                   "character, factor, logical, Date, POSIXct, difftime or",
                   "integer64) or a list or data frame of such columns, not",
                   "%s.")
index_hint <- paste(" Convert it to a numeric period index first:",
                    "as.integer(as.character(t)) for numbers stored as text",
                    "or as factor levels (as.integer() of a factor gives its",
                    "level codes), period_index() for dates.")
null_hint <- " A misspelt column of a data frame is NULL: check its name."
list_hint <- " Pass an atomic vector (a list column holds one object per row)."
period_msg <- function(what, hint = "") {
  sprintf(paste0("`t` must be a numeric vector of periods (integer, double, ",
                 "Date, POSIXct or difftime), not %s.%s"), what, hint)
}
list_column_hint <- paste(" `g` looks like a list column (one element per",
                          "row): pass an atomic vector of ids, or a list of",
                          "id columns.")

# Checks a table of bad calls, each list(call, message): every call stops
# with the package's error class, the call exactly as written and the
# message. The calls are evaluated in `env`.
expect_user_errors <- function(cases, env = parent.frame()) {
  for (case in cases) {
    cnd <- catch_condition(eval(case[[1]], env))
    label <- deparse(case[[1]])
    expect_identical(class(cnd), c("corvalen_error", "error", "condition"),
                     label = label)
    expect_identical(conditionCall(cnd), case[[1]], label = label)
    expect_identical(conditionMessage(cnd), case[[2]], label = label)
  }
}
