# The within transform of several factors at once. This file checks the
# arguments, turns each factor's ids into integer keys whose order is the
# ids' own, runs the companion package's demeaning engine and shapes the
# result; one factor is the one-way transform of panel_within().

#' Remove the effects of several factors
#'
#' `panel_demean()` projects the effects of several factors out of `x`
#' (firm and year, or worker, firm and year): the residual of regressing
#' `x` on the dummies of every factor, weighted by `w`. It is the
#' transform behind two-way and higher fixed-effects regressions: the
#' slopes of `lm()` on the demeaned columns are those of the regression
#' with every factor's dummies. The result depends only on the data, `f`,
#' `w`, `t`, `tol` and `max_iter`: the same bits on every build, every run
#' and whatever the order of the rows (see the section "Order of the
#' rows").
#'
#' @param x The values: a numeric vector, or a data frame or named list of
#'   numeric columns, of at most 2^31 - 1 rows. In the data-frame form, the
#'   data frame.
#' @param f The factors: a list of id vectors of any kind the package
#'   accepts (integer, double, character, factor, logical, `Date`,
#'   `POSIXct`, `difftime`, `integer64`), one element per row each, such as
#'   `list(firm, year)` or a data frame of such columns; an element that is
#'   itself a list of id columns is one factor of their combinations. A
#'   single id vector is one factor. In the data-frame form, a one-sided
#'   formula naming columns of `x`, each term one factor
#'   (`~firm + year`; `~firm + industry:year` for firms and industry-years),
#'   or a character vector of column names.
#' @param w Optional weights, one per row: finite and not negative, zero
#'   allowed. In the data-frame form, the name of the weight column.
#' @param tol The tolerance of the iteration (see "Convergence"): a
#'   positive number.
#' @param max_iter The most iterations: a whole number of at least 1.
#' @param t Optional periods, one per row (in the data-frame form, the
#'   name of their column). They only fix the order of rows that share
#'   every factor's ids (see "Order of the rows").
#' @param na_id `"group"` (the default) to take the rows with a missing id
#'   in a factor as one level of that factor, as every function of the
#'   package does; `"drop"` to leave them out, as a regression sample
#'   does: their results are `NA_real_` and they enter no factor's means.
#' @param singletons `"keep"` (the default) or `"drop"`: whether to leave
#'   out the rows that are alone in a level of some factor. Their effect
#'   absorbs them whole (their result is 0 up to the tolerance), so
#'   fixed-effects estimators drop them, as `fixest::feols()` does by
#'   default (`fixef.rm = "perfect_fit"`, or `"singletons"`); dropping is
#'   repeated, since leaving a row out can leave another one alone.
#'   Dropped rows give `NA_real_`.
#' @param cols In the data-frame form, the names of the value columns; by
#'   default every column other than those of the factors, the weights and
#'   the periods.
#' @param append In the data-frame form, `TRUE` to return a copy of the
#'   data frame with the results added as columns named `demean.y`.
#'
#' @section Rule:
#' For each column, the rows used are those whose value and weight are
#' not missing (and whose ids are not, with `na_id = "drop"`; and not
#' alone in a level, with `singletons = "drop"`). The result is `x` less
#' the sum of one coefficient per level of each factor, the coefficients
#' that minimise the weighted sum of squared results over the rows used:
#' each factor's level means of the result are zero. A row not used gives
#' `NA_real_`, and so does a row of a level whose weights sum to zero.
#'
#' The coefficients are found in one order of the rows and in plain
#' double arithmetic on one thread. The effects of the factor of most
#' levels (the firms, say) follow from the others': each of its levels'
#' effect is the weighted mean of `x` less the other factors' effects over
#' its rows. That leaves a symmetric linear system in the other factors'
#' coefficients (the years', say), solved by conjugate gradients
#' preconditioned by each level's sum of weights, starting from zero. Every
#' level's sums of the data (of `w * x`, of `w`) are taken once, in long
#' double and rounded once. A factor in which another factor is nested
#' (each level of the other lies within one of its levels, as industries
#' hold firms) changes nothing and is left out: one factor then gives the
#' one-way transform, each row less its level's mean.
#'
#' A single factor gives the bits of `panel_within(x, f, t, w = w)` (see
#' [panel_within()]).
#'
#' @section Convergence:
#' After each iteration, the change of the coefficients is measured as the
#' sum, over the factors other than the one of most levels, of the largest
#' change of one of their coefficients: the fitted effects of no row moved
#' by more than twice that. The iteration stops once it is at most `tol`
#' times the scale of the column, the largest absolute value of `x` over
#' its rows used. The results are then within a small multiple of that of
#' the exact projection. Where `max_iter` iterations end first, a
#' `corvalen_warning` says so with the last change, and the result of the
#' last iteration is returned.
#'
#' @section Order of the rows:
#' The rows are read in one order fixed by the ids' values: by the factor
#' of most levels, then by the others in the order of `f`, then by `t`,
#' each by its ids' order (numbers by value, strings by their bytes,
#' factors by level). Where no two rows share every factor's id (and
#' period, where `t` is given), permuting the rows permutes the result,
#' bit for bit; rows that share them all are taken in input order. A
#' single factor follows [panel_within()] instead, which takes each
#' group's rows in input order (by period where `t` is given).
#'
#' @return `x` demeaned: for a vector `x` a double vector with the names of
#'   `x`, for a data frame or list a data frame of double columns with its
#'   names (in the data-frame form with the class of the data, or the data
#'   with the columns added, with `append = TRUE`). Its attributes report
#'   the computation, one element per column: `iterations`, the
#'   iterations taken (1 for one factor); `change`, the last iteration's
#'   change (see "Convergence"; 0 where an iteration solved the system
#'   exactly, as on a balanced panel); `singletons`,
#'   the rows alone in a level of some factor (those dropped, with
#'   `singletons = "drop"`); and `nested`, the factors left out because
#'   another was nested in them, as `"firm in industry"`.
#' @seealso [panel_within()] for one factor, or for the groups of several
#'   id columns' combinations.
#' @export
#' @examples
#' # A two-way fixed-effects regression: firm and year effects.
#' set.seed(1)
#' d <- data.frame(firm = rep(1:50, each = 8), year = rep(2001:2008, 50))
#' d$x1 <- rnorm(400) + d$year / 1000
#' d$y <- 2 * d$x1 + rnorm(50)[d$firm] + rnorm(8)[d$year - 2000] + rnorm(400)
#' dm <- panel_demean(d, ~firm + year, cols = c("y", "x1"), tol = 1e-12)
#' coef(lm(y ~ x1 - 1, dm))
#' # the same slope as lm() with every dummy:
#' coef(lm(y ~ x1 + factor(firm) + factor(year), d))[["x1"]]
#' attr(dm, "iterations")
#'
#' # The vector form, with weights.
#' w <- runif(400)
#' head(panel_demean(d$y, list(d$firm, d$year), w = w))
panel_demean <- function(x, f, w = NULL, tol = 1e-8, max_iter = 10000L,
                         t = NULL, na_id = c("group", "drop"),
                         singletons = c("keep", "drop"), cols = NULL,
                         append = FALSE) {
  if (!missing(x) && is_store(x)) {
    refuse_store("panel_demean", paste(
      "the within transform of several factors couples the groups of every",
      "part. Read the columns it needs with panel_store_read()."))
  }
  if (missing(x)) abort_missing("x")
  if (missing(f)) {
    abort_missing("f", paste("give the factors, one id per row each, as a",
                             "list such as `list(firm, year)`, or as a",
                             "formula `~firm + year` after a data frame."))
  }
  if (is.data.frame(x) && (inherits(f, "formula") || is.character(f))) {
    return(frame_demean(x, f, w, tol, max_iter, t, na_id, singletons, cols,
                        append))
  }
  if (inherits(f, "formula")) {
    abort(paste("A formula `f` names columns of a data frame: give the data",
                "frame as `x`, or pass the factors themselves as a list."))
  }
  if (!is.null(cols)) check_vector_form(cols, NULL)
  if (!identical(append, FALSE)) check_vector_form(NULL, NULL, append)
  demean_call(x, f, w, tol, max_iter, t, na_id, singletons)
}

# The data-frame form: `f` names the factors' columns, `w` and `t` name
# columns, and the results keep the class of the data.
frame_demean <- function(data, f, w, tol, max_iter, t, na_id, singletons,
                         cols, append) {
  check_data(data, "x")
  terms <- factor_terms(f)
  for (v in terms) check_columns(data, v, "f")
  ids <- lapply(terms, function(v) {
    if (length(v) == 1L) .subset2(data, v) else .subset(data, v)
  })
  w_col <- if (!is.null(w)) frame_names(w, "w")
  t_col <- if (!is.null(t)) frame_names(t, "t")
  weights <- frame_column(data, w_col, "w", required = FALSE)
  periods <- frame_column(data, t_col, "t", required = FALSE)
  # The default columns leave out the factors, the weights, the periods and
  # the ids and period of a panel attached by panel_frame().
  attached <- if (inherits(attr(data, "corvalen_panel", exact = TRUE),
                           "corvalen_frame_panel")) {
    frame_skip(data, NULL, NULL)
  }
  values <- frame_values(data, cols, c(unlist(terms), w_col, t_col, attached))
  out <- demean_call(values, ids, weights, tol, max_iter, periods, na_id,
                     singletons)
  res <- frame_result(data, out, append,
                      if (isTRUE(append)) paste0("demean.", names(out)))
  for (a in demean_reports) attr(res, a) <- attr(out, a, exact = TRUE)
  res
}

# The attributes that report a demeaning.
demean_reports <- c("iterations", "change", "singletons", "nested")

# The factors named by a formula's terms (a term `a:b` is one factor of
# the pairs of a and b) or by a character vector, as a named list of
# column names.
factor_terms <- function(f) {
  if (inherits(f, "formula")) {
    labels <- if (length(f) == 2L) attr(stats::terms(f), "term.labels")
    if (!length(labels)) {
      abort(paste("`f` must be a one-sided formula naming columns of `x`,",
                  "one term per factor, such as `~firm + year`."))
    }
    cols <- lapply(strsplit(labels, ":", fixed = TRUE), trimws)
    cols <- lapply(cols, function(v) gsub("^`|`$", "", v))
  } else {
    if (!length(f) || anyNA(f) || !all(nzchar(f))) {
      abort("`f` must name at least one column of `x`.")
    }
    labels <- f
    cols <- as.list(f)
  }
  `names<-`(cols, labels)
}

# Checks the arguments in the order of the signature, runs the engine and
# shapes the result.
demean_call <- function(x, f, w, tol, max_iter, t, na_id, singletons) {
  cols <- check_lag_values(x, TRUE)
  rows <- cols$rows
  if (rows > .Machine$integer.max) {
    abort(sprintf(paste("`x` has %.0f rows: panel_demean() takes at most",
                        "2^31 - 1."), rows))
  }
  f <- factor_list(f, rows)
  if (!is.null(w)) {
    check_numeric(w, "w")
    w <- as.double(w)
    check_length(w, "w", rows, "x")
    # (min() and max() read the weights in place: no vector of tests. Of
    # no weight at all they give Inf and -Inf.)
    if (suppressWarnings(min(w, na.rm = TRUE) < 0 ||
                         max(w, na.rm = TRUE) == Inf)) {
      abort(paste("`w` must hold finite weights of at least 0 (or NA):",
                  "a regression's weights are never negative."))
    }
  }
  if (!is.numeric(tol) || is.object(tol) || length(tol) != 1L ||
      !is.finite(tol) || tol <= 0) {
    abort(sprintf("`tol` must be one positive number, not %s.",
                  show_value(tol)))
  }
  if (!is.numeric(max_iter) || is.object(max_iter) ||
      length(max_iter) != 1L ||
      !is_whole_in(max_iter, 1, .Machine$integer.max)) {
    abort(sprintf(paste("`max_iter` must be one whole number of at least",
                        "1, not %s."), show_value(max_iter)))
  }
  if (!is.null(t)) t <- check_periods(t, rows, "x", FALSE)
  na_id <- choice_arg(na_id, c("group", "drop"), "na_id")
  singletons <- choice_arg(singletons, c("keep", "drop"), "singletons")
  labels <- names(f)
  drop <- NULL
  for (k in seq_along(f)) {
    cols_k <- id_columns(f[[k]], labels[[k]])
    if (!any(vapply(cols_k, anyNA, NA))) next
    miss <- missing_ids(cols_k)
    if (all(miss)) {
      abort(sprintf(paste("%s has no id on any row: a factor needs at least",
                          "one row with an id."), factor_label(labels, k)))
    }
    if (na_id == "drop") drop <- if (is.null(drop)) miss else drop | miss
  }
  if (!is.null(w) && anyNA(w)) {
    drop <- if (is.null(drop)) is.na(w) else drop | is.na(w)
  }
  r <- if (length(f) == 1L) {
    one_factor(cols, f[[1L]], t, w, drop, singletons == "drop")
  } else {
    ops_demean(lapply(f, demean_keys),
               drop, if (!is.null(t)) demean_keys(t)[[1L]],
               cols$values, w, tol, max_iter, singletons == "drop")
  }
  late <- !r$converged & !is.nan(r$change)
  if (any(late)) {
    warn(sprintf(paste("The demeaning did not converge in `max_iter` = %s",
                       "iterations%s: the last one changed the effects by",
                       "up to %s; raise `max_iter` or `tol`."),
                 format(max_iter),
                 if (cols$frame) {
                   paste0(" for ", and_list(paste0("`", cols$names[late],
                                                   "`")))
                 } else "",
                 format(max(r$change[late]), digits = 3)))
  }
  nested <- if (length(r$nested)) {
    pairs <- matrix(r$nested, 2L)
    paste(labels[pairs[1L, ]], "in", labels[pairs[2L, ]])
  } else {
    character()
  }
  per_column <- function(v) if (cols$frame) `names<-`(v, cols$names) else v
  out <- if (cols$frame) {
    as_frame(`names<-`(r$values, cols$names), rows)
  } else {
    v <- r$values[[1L]]
    if (!is.null(names(x))) names(v) <- names(x)
    v
  }
  attr(out, "iterations") <- per_column(r$iterations)
  attr(out, "change") <- per_column(r$change)
  attr(out, "singletons") <- per_column(r$singletons)
  attr(out, "nested") <- nested
  out
}

# The factors as a named list (names "f1", "f2", ... where `f` has none),
# each an id vector or a list of id columns of `rows` elements.
factor_list <- function(f, rows) {
  if (is_id_vector(f) && is.null(dim(f))) {
    f <- list(f)
  }
  if (!is.list(f) || is.object(f) && !is.data.frame(f) || !length(f)) {
    abort(sprintf(paste("`f` must be a list of factors or id vectors (such",
                        "as `list(firm, year)`), not %s."), describe(f)))
  }
  if (length(f) > 8L) {
    abort(sprintf("`f` may hold at most 8 factors, not %d.", length(f)))
  }
  labels <- names(f) %||% character(length(f))
  labels[is.na(labels) | !nzchar(labels)] <-
    paste0("f", which(is.na(labels) | !nzchar(labels)))
  f <- `names<-`(unclass(f)[seq_along(f)], labels)
  for (k in seq_along(f)) {
    fk <- f[[k]]
    cols_k <- if (is.list(fk) && !is.object(fk) || is.data.frame(fk)) fk else list(fk)
    ok <- length(cols_k) > 0L &&
      all(vapply(cols_k, function(v) is_id_vector(v) && is.null(dim(v)), NA))
    if (!ok) {
      abort(sprintf(paste("%s must be a vector of ids (integer, double,",
                          "character, logical or a factor) or a list of id",
                          "columns, not %s."), factor_label(labels, k),
                    describe(fk)))
    }
    for (v in cols_k) {
      if (length(v) != rows) {
        abort(length_message(factor_label(labels, k), "x", rows, length(v)))
      }
    }
  }
  f
}

factor_label <- function(labels, k) {
  if (grepl("^f[0-9]+$", labels[[k]])) {
    sprintf("`f[[%d]]`", k)
  } else {
    sprintf("The factor `%s`", labels[[k]])
  }
}

# Integer keys of one factor's ids, equal exactly where the ids are equal
# and ordered as the ids are, for the engine, which ranks them: a list of
# one key per id column (two for 64-bit ids, their halves).
demean_keys <- function(g) {
  if (is.list(g) && !inherits(g, "POSIXlt")) {
    return(do.call(c, lapply(unname(unclass(g)), demean_keys)))
  }
  if (is.factor(g) || is.integer(g)) {
    # (The engine reads the integers of a factor or a classed integer
    # vector as they are.)
    return(list(g))
  }
  if (is.logical(g)) {
    return(list(as.integer(g)))
  }
  if (inherits(g, "integer64")) {
    h <- int64_halves(g)
    return(list(h$hi, h$lo))
  }
  key <- if (is.character(g)) {
    enc2utf8(if (is.object(g)) unclass(g) else g)
  } else {
    double_key(if (is.object(g)) unclass(g) else g)
  }
  if (is.integer(key)) {
    return(list(key))
  }
  list(match(key, sort(unique(key), method = "radix")))
}

# One factor: the one-way within transform of panel_within(), with the
# rows left out set to NA and the rows alone in their group counted (and
# dropped where asked).
one_factor <- function(cols, g, t, w, drop, drop_singletons) {
  rows <- cols$rows
  values <- `names<-`(cols$values, NULL)
  used <- lapply(values, function(v) {
    keep <- !is.na(v)
    if (!is.null(drop)) keep <- keep & !drop
    keep
  })
  within <- function(v) {
    withCallingHandlers(
      stat_call("within", v, g, t, !is.null(t), w, FALSE, FALSE),
      corvalen_warning = function(cnd) invokeRestart("muffleWarning"))
  }
  count <- function(v) stat_call("count", v, g, t, !is.null(t), NULL, FALSE,
                                 FALSE)
  singles <- numeric(length(values))
  for (k in seq_along(values)) {
    v <- values[[k]]
    keep <- used[[k]]
    # Rows left out drop out of their group's count too.
    shown <- if (all(keep)) v else replace(as.double(v), !keep, NA_real_)
    alone <- keep & count(shown) == 1L
    singles[[k]] <- sum(alone)
    res <- within(if (drop_singletons && any(alone)) {
      replace(as.double(v), alone, NA_real_)
    } else {
      v
    })
    if (!is.null(drop)) res[drop] <- NA_real_
    if (drop_singletons) res[alone] <- NA_real_
    values[[k]] <- res
  }
  list(values = values, iterations = rep(1L, length(values)),
       change = numeric(length(values)), converged = rep(TRUE, length(values)),
       singletons = singles, nested = integer())
}
