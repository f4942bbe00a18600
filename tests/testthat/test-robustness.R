routines <- list(
  weighted_mean = list(
    name = "_Corvalen_cpp_weighted_mean",
    args = list(x = c(1, 2, 3), w = c(1, 1, 2)),
    target = c(x = "double", w = "double"),
    length_error = "cpp_weighted_mean: x and w must have equal length"),
  rev_cumsum = list(
    name = "_Corvalen_cpp_rev_cumsum_by_group",
    args = list(g = c(1L, 1L, 2L), x = c(1, 2, 3)),
    target = c(g = "integer", x = "double"),
    length_error = "cpp_rev_cumsum_by_group: g and x must have equal length"),
  fdtr = list(
    name = "_Corvalen_cpp_fdtr_wtilde2",
    args = list(g = c(1L, 1L, 1L), t = c(1, 2, 3), w = c(1, 2, 3),
                N = c(1, 2, 4)),
    target = c(g = "integer", t = "double", w = "double", N = "double"),
    length_error = "cpp_fdtr_wtilde2: all inputs must have equal length"),
  fes = list(
    name = "_Corvalen_cpp_feS_delta",
    args = list(g = c(1L, 1L, 1L), t = c(1, 2, 3), D = c(1, 4, 2),
                N = c(1, 2, 4)),
    target = c(g = "integer", t = "double", D = "double", N = "double"),
    length_error = "cpp_feS_delta: all inputs must have equal length")
)

call_routine <- function(r, args) {
  do.call(.Call, c(list(getNativeSymbolInfo(r$name, "Corvalen")),
                   unname(args)))
}

# One value of every R type that callers might pass, three rows long where a
# length applies.
argument_kinds <- function() {
  list(
    NULL = NULL,
    logical = c(TRUE, NA, FALSE),
    integer = c(2L, NA, 1L),
    double = c(1.5, NA, 2),
    complex = complex(real = c(1, 2, 3), imaginary = 0),
    character = c("1", "2", "3"),
    list = list(1, 2, 3),
    raw = as.raw(c(1, 2, 3)),
    `function` = function(x) x,
    environment = new.env(),
    factor = factor(c("b", "a", "b")),
    matrix = matrix(c(1, 2, 3), 3, 1),
    named = c(a = 1, b = 2, c = 3),
    altrep = 1:3,
    empty = double()
  )
}

# Native stack traces differ from call to call; everything else must not.
drop_cppstack <- function(x) {
  if (inherits(x, "condition")) x$cppstack <- NULL
  x
}

# Functions and environments are compared by identity, which a deep copy
# cannot keep; they are refused before anything could touch them anyway.

# Runs expr and returns its value or condition, with any warnings.
outcome <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

test_that("every argument of every routine, given every R type", {
  refused <- c("NULL", "character", "list", "closure", "environment")
  for (r in routines) {
    for (arg in names(r$args)) {
      for (kind in names(argument_kinds())) {
        value <- argument_kinds()[[kind]]
        args <- r$args
        args[arg] <- list(value)
        before <- deep_copy(args)
        got <- outcome(call_routine(r, args))
        label <- paste(r$name, arg, kind)
        if (typeof(value) %in% refused) {
          expect_identical(class(got$value), refused_class, label = label)
          expect_identical(conditionMessage(got$value),
                           not_compatible(typeof(value), r$target[[arg]]),
                           label = label)
        } else if (length(value) != 3L) {
          expect_identical(class(got$value), stopped_class, label = label)
          expect_identical(conditionMessage(got$value), r$length_error,
                           label = label)
        } else {
          plain <- r$args
          plain[[arg]] <- if (r$target[[arg]] == "double") {
            as.double(unclass(value))
          } else {
            as.integer(unclass(value))
          }
          expect_identical(got$value, call_routine(r, plain), label = label)
        }
        expect_identical(got$warnings, character(), label = label)
        if (!kind %in% c("environment", "function")) {
          expect_identical(args, before, label = label)
        }
      }
    }
  }
})

exported <- list(
  weighted_mean = list(fun = weighted_mean,
                       args = list(x = c(1, 2, 3), w = c(1, 1, 2))),
  rev_cumsum_by_group = list(fun = rev_cumsum_by_group,
                             args = list(x = c(1, 2, 3), g = c(1L, 1L, 2L),
                                         t = c(2, 1, 1), sorted = FALSE)),
  forward_weight_transform = list(fun = forward_weight_transform,
                                  args = list(w = c(1, 2, 3),
                                              g = c(1L, 1L, 1L),
                                              t = c(1, 2, 3),
                                              cell_weight = c(1, 2, 4),
                                              sorted = FALSE)),
  first_differences = list(fun = first_differences,
                           args = list(x = c(1, 4, 2), g = c(1L, 1L, 1L),
                                       t = c(3, 2, 1),
                                       cell_weight = c(1, 2, 4),
                                       sorted = FALSE))
)

test_that("every argument of every exported function, given every R type", {
  numeric_ok <- c("logical", "integer", "double", "matrix", "named", "altrep",
                  "empty")
  # Ids as a matrix, even of one column, are refused (below).
  group_ok <- c(setdiff(numeric_ok, "matrix"), "character", "factor")
  described <- c(NULL = "NULL", complex = "a complex vector",
                 character = "a character vector", list = "a list",
                 raw = "a raw vector", `function` = "a function",
                 environment = "an environment", factor = "a factor")
  for (fname in names(exported)) {
    f <- exported[[fname]]
    first <- names(f$args)[[1]]
    for (arg in names(f$args)) {
      for (kind in names(argument_kinds())) {
        value <- argument_kinds()[[kind]]
        args <- f$args
        args[arg] <- list(value)
        before <- deep_copy(args)
        got <- outcome(do.call(fname, args))
        label <- paste(fname, arg, kind)
        accepted <- if (arg == "g") {
          kind %in% group_ok
        } else if (arg == "sorted") {
          FALSE
        } else {
          kind %in% numeric_ok
        }
        expected_error <- if (arg == "sorted") {
          "`sorted` must be TRUE or FALSE."
        } else if (!accepted) {
          if (arg == "g" && kind == "list") {
            sprintf(paste0("Column 1 of `g` must have the same length as ",
                           "`%s` (3), not 1.%s"), first, list_column_hint)
          } else if (arg == "g" && kind == "matrix") {
            paste("`g` must not be a matrix (it has 1 column): pass id",
                  "columns as a data frame or a list, such as",
                  "`list(firm, plant)`, whose combinations of values are",
                  "the groups.")
          } else if (arg == "g") {
            paste0(sprintf(group_msg, "`g`", described[[kind]]),
                   switch(kind, `NULL` = null_hint, list = list_hint, ""))
          } else if (arg == "t") {
            period_msg(described[[kind]], switch(kind,
              factor = , character = index_hint,
              `NULL` = if (fname == "rev_cumsum_by_group") {
                sub("\\.$", ", or leave `t` out for no periods.", null_hint)
              } else {
                null_hint
              }, ""))
          } else {
            sprintf("`%s` must be a numeric vector, not %s%s.", arg,
                    described[[kind]], if (kind == "list") {
                      "; pass an atomic vector (a list column holds one object per row)"
                    } else if (kind == "NULL") {
                      ". A misspelt column of a data frame is NULL: check its name"
                    } else "")
          }
        } else if (kind == "empty") {
          others <- setdiff(names(f$args), c(first, "sorted"))
          if (arg == first && length(others) >= 2L) {
            # The ids and the other columns agree: the first is the odd one.
            sprintf("`%s` has 0 rows, but %s have 3: give one %s per row.",
                    first, Corvalen:::and_list(paste0("`", others, "`")),
                    if (first == "w") "weight" else "value")
          } else if (arg == first) {
            sprintf("`%s` must have the same length as `%s` (0), not 3.",
                    names(f$args)[[2]], first)
          } else {
            sprintf("`%s` must have the same length as `%s` (3), not 0.",
                    arg, first)
          }
        }
        if (!is.null(expected_error)) {
          # The package's own class, and the call as written.
          expect_identical(class(got$value),
                           c("corvalen_error", "error", "condition"),
                           label = label)
          expect_identical(conditionCall(got$value),
                           as.call(c(as.name(fname), args)), label = label)
          expect_identical(conditionMessage(got$value), expected_error,
                           label = label)
        } else {
          # The same call with a plain double vector, or with character ids
          # (which group rows alike whatever the type of the ids).
          plain <- f$args
          plain[arg] <- list(if (arg == "g") {
            as.character(value)
          } else if (!is.null(value)) {
            as.double(value)
          })
          expect_identical(got$value, do.call(f$fun, plain), label = label)
        }
        expect_identical(got$warnings, character(), label = label)
        if (!kind %in% c("environment", "function")) {
          expect_identical(args, before, label = label)
        }
      }
    }
  }
})

test_that("the routines survive garbage collection at every allocation", {
  sym <- lapply(routines, function(r) getNativeSymbolInfo(r$name, "Corvalen"))
  g <- factor(c("a", "a", "b"))
  # Arguments that need converting, results of every kind, and both kinds
  # of error: each allocation inside a routine triggers a full collection.
  calls <- list(
    function() .Call(sym$weighted_mean, c(1L, 2L, NA), c(1, 2, 3)),
    function() .Call(sym$rev_cumsum, c(1, 1, 2, 2), c(TRUE, NA, TRUE, FALSE)),
    function() .Call(sym$fdtr, c(1, 1, 1), 1:3, c(1, 2, 3), c(2L, 4L, 1L)),
    function() .Call(sym$fes, g, 1:3, c(1, 3, 2), c(2, 2, NA)),
    function() tryCatch(.Call(sym$fes, 1:2, 1:2, 1, 1), error = identity),
    function() tryCatch(.Call(sym$fdtr, list(), "a", 1, 1), error = identity)
  )
  expected <- lapply(calls, function(f) f())
  tortured <- vector("list", length(calls))
  for (i in seq_along(calls)) {
    gctorture(TRUE)
    tortured[[i]] <- calls[[i]]()
    gctorture(FALSE)
  }
  expect_identical(lapply(tortured, drop_cppstack),
                   lapply(expected, drop_cppstack))
})

random_cases <- as.integer(Sys.getenv("CORVALEN_RANDOM_CASES", "2000"))

test_that("random messy panels match the plain-R references bit for bit", {
  set.seed(42)
  bad <- list(fdtr = integer(), fes = integer(), rev_exact = integer(),
              rev_invariants = integer())
  for (case in seq_len(random_cases)) {
    n <- sample(0:40, 1)
    p <- random_panel(n, messy_values(), messy_weights())
    if (!same_bits(call_routine(routines$fdtr, p[c("g", "t", "w", "N")]),
                   ref_fdtr(p$g, p$t, p$w, p$N))) {
      bad$fdtr <- c(bad$fdtr, case)
    }
    got <- call_routine(routines$fes, p[c("g", "t", "x", "N")])
    want <- ref_fes(p$g, p$t, p$x, p$N)
    if (!(same_bits(got$delta_D, want$delta_D) &&
          same_bits(got$abs_delta_D, want$abs_delta_D) &&
          same_bits(got$nat_weight, want$nat_weight) &&
          identical(got[c("s_gt", "keep")], want[c("s_gt", "keep")]))) {
      bad$fes <- c(bad$fes, case)
    }
    # Exact values: the long double sum equals the double reference.
    x <- sample(exact_values(), n, replace = TRUE)
    if (!same_bits(call_routine(routines$rev_cumsum, list(p$g, x)),
                   ref_rev_cumsum(p$g, x))) {
      bad$rev_exact <- c(bad$rev_exact, case)
    }
    # Any values: the last row of a run holds its own value (0 if missing)
    # and a missing value repeats the sum of the rows after it.
    got <- call_routine(routines$rev_cumsum, list(p$g, p$x))
    last <- vapply(seq_len(n), function(i) {
      i == n || !same_code(p$g[i], p$g[i + 1L])
    }, logical(1))
    own <- 0 + p$x
    own[is.na(p$x)] <- 0
    repeats <- which(is.na(p$x) & !last)
    if (!same_bits(got[last], own[last]) ||
        !same_bits(got[repeats], got[repeats + 1L])) {
      bad$rev_invariants <- c(bad$rev_invariants, case)
    }
  }
  expect_identical(bad, list(fdtr = integer(), fes = integer(),
                             rev_exact = integer(),
                             rev_invariants = integer()))
})
