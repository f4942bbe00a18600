#' Fingerprints of ids and periods, and copies a panel can own
#'
#' `ops_fingerprint()` hashes the values of a vector, or of the vectors of
#' a list (recursively), in order: any change of a value or of the order of
#' the values gives another fingerprint, except with a chance of about
#' 2^-64. Doubles are hashed by their bits, strings by their bytes (so that
#' a fingerprint holds across sessions), factors with their levels. ALTREP
#' vectors are read without being expanded. Corvalen keeps the fingerprint
#' of the ids and periods a panel was prepared from, to find out when they
#' were changed in place afterwards.
#'
#' `ops_own()` returns `x`, or a fresh copy of it when it is one of the
#' vectors of `src`, reads the same memory, or is an ALTREP object: a
#' prepared panel keeps nothing that a write into the caller's vectors
#' could change.
#'
#' @param x An atomic vector, or for `ops_fingerprint()` a list of them.
#' @param each For a list `x`, `TRUE` to give the fingerprint of each of
#'   its elements rather than one of the whole list (which is made of
#'   those).
#' @param src A vector or a list of vectors.
#' @return `ops_fingerprint()`: a string of 16 hexadecimal digits, or with
#'   `each` one per element of `x`.
#'   `ops_own()`: `x` or its copy (without attributes).
#' @keywords internal
#' @export
ops_fingerprint <- function(x, each = FALSE) {
  ops_fingerprint_cpp(x, each)
}

#' Fingerprints taken while other work runs
#'
#' `ops_fingerprint_start()` begins to take the fingerprints of the
#' elements of the list `x`, those of `ops_fingerprint(x, each = TRUE)`.
#' Where its plain vectors hold 4 MB or more, they are hashed on a helper
#' thread, so that a check of a prepared panel's ids and periods runs beside
#' the work it checks, and it returns a handle at once. The helper is one
#' thread kept for the process (started on first use, and anew in a forked
#' child) and runs one such job at a time: while it is busy, the vectors
#' are hashed before the handle is returned. Strings, ALTREP
#' vectors without a data pointer and lists are hashed before it returns.
#' Where the plain vectors hold less, it hashes them all and returns the
#' fingerprints themselves. `ops_fingerprint_finish()` waits for them and
#' returns them (given fingerprints, it returns them as they are). The
#' vectors of `x` must not be changed in between (R code running meanwhile
#' only reads them); the handle keeps them alive.
#'
#' @param x A list of atomic vectors.
#' @param pending What `ops_fingerprint_start()` returned; a handle can be
#'   finished once.
#' @return `ops_fingerprint_start()`: a handle (an external pointer), or
#'   the fingerprints.
#'   `ops_fingerprint_finish()`: one string of 16 hexadecimal digits per
#'   element of `x`.
#' @keywords internal
#' @export
ops_fingerprint_start <- function(x) {
  ops_fingerprint_start_cpp(x)
}

#' @rdname ops_fingerprint_start
#' @export
ops_fingerprint_finish <- function(pending) {
  ops_fingerprint_finish_cpp(pending)
}

#' @rdname ops_fingerprint
#' @export
ops_own <- function(x, src) {
  ops_own_cpp(x, src)
}

#' Set an attribute of a data.table in place
#'
#' Sets the attribute `name` of `x` to `value` without copying `x`, as
#' data.table's own functions do: every reference to `x` sees it. Corvalen
#' keeps the rebuilt panel of a data.table this way.
#'
#' @param x A data.table (any R object).
#' @param name The attribute's name, one string.
#' @param value Its value.
#' @return `NULL`, invisibly.
#' @keywords internal
#' @export
ops_set_attr <- function(x, name, value) {
  invisible(ops_set_attr_cpp(x, name, value))
}

#' Whether a vector is an ALTREP object
#'
#' `TRUE` for an ALTREP object (a compact sequence such as `1:n`, a
#' wrapper, a memory-mapped vector, ...). Taking its data pointer may expand
#' it, so Corvalen's lag engine reads such ids and periods as a layout only
#' through its own copy.
#'
#' @param x Any R object.
#' @return `TRUE` or `FALSE`.
#' @keywords internal
#' @export
ops_is_altrep <- function(x) {
  ops_is_altrep_cpp(x)
}
