test_that("a fingerprint changes with any value, its order, type or length", {
  base <- list(g = rep(1:50, each = 3), t = rep(c(2001, 2002, 2004), 50))
  fp <- ops_fingerprint(base)
  expect_match(fp, "^[0-9a-f]{16}$")
  changed <- list(
    one_id = within(base, g[77] <- 51L),
    one_period = within(base, t[150] <- 2005),
    swapped_rows = within(base, g[c(3, 4)] <- g[c(4, 3)]),
    reversed = lapply(base, rev),
    as_double = within(base, g <- as.double(g)),
    shorter = lapply(base, `[`, -150),
    nearby_period = within(base, t[1] <- 2001 + 2^-40),
    na_for_nan = list(g = base$g, t = replace(base$t, 1, NA)),
    nan_for_na = list(g = base$g, t = replace(base$t, 1, NaN)),
    no_periods = base["g"]
  )
  prints <- vapply(changed, ops_fingerprint, "")
  expect_false(any(prints == fp))
  expect_identical(anyDuplicated(prints[c("na_for_nan", "nan_for_na")]), 0L)
  # The same values in other objects give the same fingerprint.
  expect_identical(ops_fingerprint(lapply(base, function(v) v + 0L)), fp)
})

test_that("strings hash by their bytes, factors with their levels", {
  ids <- c("a", "bb", NA, "a")
  expect_false(ops_fingerprint(ids) ==
                 ops_fingerprint(c("a", "bb", "NA", "a")))
  expect_false(ops_fingerprint(ids) == ops_fingerprint(ids[c(2, 1, 3, 4)]))
  expect_false(ops_fingerprint(factor(c("x", "y"))) ==
                 ops_fingerprint(factor(c("x", "y"), levels = c("y", "x"))))
  # A fingerprint saved with a panel holds in another process, where the
  # same strings live at other addresses.
  skip_on_cran()
  path <- tempfile(fileext = ".rds")
  saveRDS(ids, path)
  code <- sprintf(".libPaths(%s); cat(CorvalenOps::ops_fingerprint(readRDS(%s)))",
                  paste(deparse(.libPaths()), collapse = ""), deparse(path))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 stdout = TRUE)
  expect_identical(out, ops_fingerprint(ids))
})

test_that("ALTREP sequences hash as the same values held in memory", {
  n <- 100003L
  expect_identical(ops_fingerprint(seq_len(n)),
                   ops_fingerprint(c(seq_len(n), 0L)[-(n + 1L)]))
  expect_identical(ops_fingerprint(list(seq_len(n), seq(2, 8, by = 2))),
                   ops_fingerprint(list(c(seq_len(n), 0L)[-(n + 1L)],
                                        c(2, 4, 6, 8))))
})

test_that("the vector loop and the portable loop give the same fingerprint", {
  # (Where the processor has no AVX-512, both are the portable loop's.)
  paths <- function(x) CorvalenOps:::fingerprint_paths_cpp(x)
  set.seed(5)
  for (n in c(0, 1, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097, 9000)) {
    for (x in list(runif(n), sample.int(5, n, TRUE), seq_len(n),
                   runif(n) > 0.5, list(runif(n), "a"),
                   factor(sample(letters, n, TRUE)))) {
      p <- paths(x)
      expect_identical(p[[1]], p[[2]], label = paste(class(x)[1], n))
    }
  }
  # One word changed anywhere (in the groups of whole lanes or the words
  # after them) changes it; so do two words exchanged between lanes.
  x <- runif(9000)
  fp <- paths(x)
  for (i in c(1, 32, 33, 64, 65, 4096, 8960, 8961, 9000)) {
    y <- x
    y[i] <- y[i] + 1
    expect_false(any(paths(y) == fp[[1]]), label = paste("element", i))
  }
  expect_false(any(paths(x[c(2, 1, 3:9000)]) == fp[[1]]))
  expect_false(any(paths(x[c(1:99, 164, 101:163, 100, 165:9000)]) == fp[[1]]))
})

test_that("fingerprints taken beside other work are ops_fingerprint()'s", {
  # Past 4 MB of plain vectors they are taken on a helper thread; strings,
  # factors' levels, ALTREP sequences and lists at once.
  n <- 6e5
  x <- list(g = rep(seq_len(n / 10), each = 10), t = runif(n),
            f = factor(c("b", "a", "b")), s = c("x", NA), seq = seq_len(n),
            none = NULL, l = list(1:3))
  for (each in list(x, x[c("f", "s")], x[c("g", "t")], list())) {
    pending <- ops_fingerprint_start(each)
    expect_identical(ops_fingerprint_finish(pending),
                     ops_fingerprint(each, each = TRUE))
  }
  # A handle where there is enough to hash, finished once; otherwise the
  # fingerprints themselves.
  pending <- ops_fingerprint_start(x)
  expect_type(pending, "externalptr")
  ops_fingerprint_finish(pending)
  expect_error(ops_fingerprint_finish(pending), "taken already")
  expect_identical(ops_fingerprint_start(x[c("f", "s", "l")]),
                   ops_fingerprint(x[c("f", "s", "l")], each = TRUE))
  # A handle collected before it is finished waits for its thread.
  pending <- ops_fingerprint_start(x)
  rm(pending)
  invisible(gc())
  expect_error(ops_fingerprint_start(1:3), "must be a list")
  expect_error(ops_fingerprint_finish(list()), "ops_fingerprint_start")
})

test_that("work handed to the helper thread while it is busy, or in a fork, is done", {
  n <- 6e5
  x <- list(g = rep(seq_len(n / 10), each = 10), t = runif(n))
  expected <- ops_fingerprint(x, each = TRUE)
  g <- x$g
  t <- rep(seq_len(10), n / 10) + 0
  v <- runif(n)
  lags <- ops_lag(g, t, NULL, 1, list(v))$values
  # The helper runs one job at a time: while it hashes for a handle, a
  # second handle and the lag engine's pass hash for themselves.
  first <- ops_fingerprint_start(x)
  second <- ops_fingerprint_start(x)
  r <- ops_lag(g, t, NULL, 1, list(v), hash = TRUE)
  expect_identical(r$values, lags)
  expect_identical(r$fingerprints, c(ops_fingerprint(g), ops_fingerprint(t)))
  expect_identical(ops_fingerprint_finish(second), expected)
  expect_identical(ops_fingerprint_finish(first), expected)
  # A forked child, whose copy of the parent's helper has no thread, starts
  # its own (else it would wait for the job for ever).
  skip_on_os("windows")
  job <- parallel::mcparallel({
    r <- ops_lag(g, t, NULL, 1, list(v), hash = TRUE)
    list(ops_fingerprint_finish(ops_fingerprint_start(x)), r$values)
  })
  out <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(out)) tools::pskill(job$pid)
  expect_identical(unname(out), list(list(expected, lags)))
})

test_that("ops_own() copies only what another vector holds", {
  x <- c(3L, 1L, 2L)
  other <- c(1, 2, 3)
  # A copy: a mark set in place on it does not reach the caller's vector.
  mine <- ops_own(x, list(g = x, t = other))
  ops_set_attr(mine, "mark", TRUE)
  expect_null(attr(x, "mark"))
  expect_identical(as.vector(mine), x)
  # Not shared: the object itself comes back.
  fresh <- x + 0L
  same <- ops_own(fresh, list(g = x, t = other))
  ops_set_attr(same, "mark", TRUE)
  expect_true(attr(fresh, "mark"))
  # ALTREP vectors are always copied, into a plain vector.
  seq_copy <- ops_own(seq_len(5), list())
  ops_set_attr(seq_copy, "mark", 1)
  expect_identical(as.vector(seq_copy), 1:5)
  expect_identical(as.vector(ops_own(c(TRUE, NA), list())), c(TRUE, NA))
  expect_error(ops_set_attr(x, NA_character_, 1), "one string")
  expect_true(ops_is_altrep(seq_len(5)))
  expect_false(ops_is_altrep(x))
})

test_that("the lag engine's fingerprints of its layout are ops_fingerprint()'s", {
  set.seed(3)
  n <- 3 * 4096 + 17
  code <- rep(seq_len(n %/% 7 + 1), each = 7)[seq_len(n)]
  simple <- as.double(ave(code, code, FUN = seq_along)) + 2000
  gappy <- simple
  gappy[sample.int(n, 50)] <- NA
  layouts <- list(simple = simple, gappy = gappy, integer = as.integer(simple),
                  none = NULL)
  for (name in names(layouts)) {
    t <- layouts[[name]]
    for (kind in c("lag", "partners")) {
      r <- ops_lag(code, t, NULL, c(1, -2), list(runif(n)), kind, hash = TRUE)
      expect_identical(r$fingerprints,
                       c(ops_fingerprint(code), ops_fingerprint(t)),
                       label = paste(name, kind))
    }
  }
  expect_null(ops_lag(code, simple, NULL, 1, list(simple))$fingerprints)
  expect_error(ops_lag(code, simple, seq_len(n), 1, list(simple), hash = TRUE),
               "input order")
  # Expected fingerprints: values only where they are the ones taken (those
  # then come back as the strings given); any other `expect` gives none.
  x <- runif(n)
  prints <- c(ops_fingerprint(code), ops_fingerprint(simple))
  plain <- ops_lag(code, simple, NULL, 1:2 + 0, list(x), hash = TRUE)
  same <- ops_lag(code, simple, NULL, 1:2 + 0, list(x), hash = TRUE,
                  expect = prints)
  expect_identical(same, plain)
  # With the fingerprints taken the pass runs in shorter blocks, with the
  # values of the pass without them.
  for (kind in c("lag", "diff", "growth")) {
    for (steps in list(1, c(1, 2, 3), c(-1, 5), c(-3, 2, 600))) {
      for (log in c(FALSE, kind == "growth")) {
        for (t in list(simple, gappy)) {
          expect_identical(
            ops_lag(code, t, NULL, steps, list(x), kind, log = log,
                    hash = TRUE)$values,
            ops_lag(code, t, NULL, steps, list(x), kind, log = log)$values,
            label = paste(kind, toString(steps), log))
        }
      }
    }
  }
  for (other in list(rev(prints), prints[1], c(prints, prints[1]), 1:2,
                     c(prints[1], NA))) {
    r <- ops_lag(code, simple, NULL, 1, list(x), hash = TRUE, expect = other)
    expect_null(r$values)
    expect_identical(r$fingerprints, prints)
  }
  expect_error(ops_lag(code, simple, NULL, 1, list(x), expect = prints),
               "`expect` needs `hash` or `source`")
  # A layout of 4 MB or more is hashed on a helper thread during the pass.
  big <- rep(seq_len(70000L), each = 6)
  big_t <- rep(2001:2006, 70000) + 0
  big_x <- runif(length(big))
  big_prints <- c(ops_fingerprint(big), ops_fingerprint(big_t))
  r <- ops_lag(big, big_t, NULL, c(1, -2), list(big_x), "diff", hash = TRUE,
               expect = big_prints)
  expect_identical(r$fingerprints, big_prints)
  expect_identical(r$values,
                   ops_lag(big, big_t, NULL, c(1, -2), list(big_x),
                           "diff")$values)
  r <- ops_lag(big, big_t, NULL, 1, list(big_x), hash = TRUE,
               expect = rev(big_prints))
  expect_null(r$values)
  expect_identical(r$fingerprints, big_prints)
  # The fingerprints of the vectors a shuffled layout was made from are
  # compared before its pass.
  o <- sample.int(n)
  source <- list(g = code[o], t = list(simple[o], "b"))
  held <- ops_fingerprint(source, each = TRUE)
  shuffled <- ops_lag(code, simple, o, 1, list(x), expect = held,
                      source = source)
  expect_identical(shuffled, ops_lag(code, simple, o, 1, list(x)))
  source$g[2] <- -1L
  for (other in list(held, NULL)) {
    r <- ops_lag(code, simple, o, 1, list(x), expect = other, source = source)
    expect_null(r$values)
  }
  expect_error(ops_lag(code, simple, NULL, 1, list(x), hash = TRUE,
                       expect = prints, source = list(code, simple)),
               "without `hash`, a list")
})
