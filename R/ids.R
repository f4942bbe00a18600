# Group ids to group codes. The kernels group rows by 32-bit integer codes,
# so every kind of id is reduced to codes that are equal exactly when the ids
# are equal: distinct ids never merge, and every missing id is one group.

# Returns either integer codes in row order (NA is one more code value) or,
# for ids that have no cheap integer form (character ids, fractional or
# large doubles), an atomic key whose elements compare with `==` as the ids
# do, with every missing id as NA. The key is turned into codes by runs of
# equal values, which needs no hashing when rows of a group are adjacent
# (see layout_rows()). `g` has been checked by check_group().
group_key <- function(g) {
  if (is.integer(g) || is.factor(g)) {
    # Integer ids and factor codes are codes already.
    return(if (is.object(g)) unclass(g) else g)
  }
  if (is.double(g)) {
    if (is.object(g)) {
      if (inherits(g, "integer64")) {
        return(int64_codes(g))
      }
      g <- unclass(g)
    }
    return(double_key(g))
  }
  if (is.character(g)) {
    # Strings compare by their characters whatever their declared encoding
    # (a latin1 and a UTF-8 "e-acute" are one id): ops_id_codes() and
    # match() both see to that.
    return(if (is.object(g)) unclass(g) else g)
  }
  if (is.logical(g)) {
    return(as.integer(g))
  }
  composite_codes(g)
}

# Whole doubles within the integer range become integers (NA and NaN both
# NA_integer_); any other doubles stay a key, with NaN made NA so that all
# missing ids compare alike. -0 and 0 are one id, as `==` says.
double_key <- function(g) {
  has_na <- anyNA(g)
  if (!length(g) || (has_na && all(is.na(g)))) {
    return(rep.int(NA_integer_, length(g)))
  }
  r <- range(g, na.rm = TRUE)
  if (r[[1L]] >= -.Machine$integer.max &&
      r[[2L]] <= .Machine$integer.max) {
    code <- as.integer(g)
    if (all(code == g, na.rm = TRUE)) {
      return(code)
    }
  }
  if (has_na) {
    g[is.na(g)] <- NA_real_
  }
  g
}

# The two 32-bit halves of 64-bit integers (class "integer64", whose doubles
# hold the integers' bits), read back as R integers. The low half is read as
# signed, so 0x80000000 reads as NA_integer_; as a code that is just a value.
int64_halves <- function(x) {
  n <- length(x)
  step <- limits$chunk_rows
  if (n > step) {
    # writeBin() writes at most 2^31 - 1 bytes at a time.
    parts <- lapply(seq(1, n, by = step), function(start) {
      int64_halves(x[start:min(start + step - 1, n)])
    })
    return(list(lo = unlist(lapply(parts, `[[`, "lo"), use.names = FALSE),
                hi = unlist(lapply(parts, `[[`, "hi"), use.names = FALSE)))
  }
  bits <- readBin(writeBin(as.vector(unclass(x), "double"), raw(),
                           endian = "little"),
                  "integer", n = 2 * n, size = 4L, endian = "little")
  low <- seq.int(1L, by = 2L, length.out = n)
  list(lo = bits[low], hi = bits[low + 1L])
}

# 64-bit integers (class "integer64") of whole doubles within +-2^53, the
# inverse of int64_to_double(); NA gives the missing value.
double_to_int64 <- function(v) {
  n <- length(v)
  step <- limits$chunk_rows
  if (n > step) {
    parts <- lapply(seq(1, n, by = step), function(start) {
      unclass(double_to_int64(v[start:min(start + step - 1, n)]))
    })
    return(structure(unlist(parts, use.names = FALSE), class = "integer64"))
  }
  hi <- floor(v / 2^32)
  lo <- v - hi * 2^32
  lo <- lo - (lo >= 2^31) * 2^32
  hi[is.na(v)] <- -2^31
  lo[is.na(v)] <- 0
  # -2^31 has no integer but NA_integer_, whose bits it is.
  hi <- suppressWarnings(as.integer(hi))
  lo <- suppressWarnings(as.integer(lo))
  bits <- as.vector(rbind(lo, hi))
  structure(readBin(writeBin(bits, raw(), size = 4L, endian = "little"),
                    "double", n = n, size = 8L, endian = "little"),
            class = "integer64")
}

# Codes for 64-bit integer ids by their 64-bit value: the missing value (the
# bits of the smallest 64-bit integer) is one id of its own, never 0, and ids
# beyond 2^53 stay distinct.
int64_codes <- function(g) {
  h <- int64_halves(g)
  if (!anyNA(h$hi) && all(h$hi == h$hi[1L])) {
    return(h$lo)
  }
  combine_codes(h$hi, h$lo)
}

# Exact doubles for 64-bit integer periods; refuses values beyond +-2^53,
# which no double holds exactly.
int64_to_double <- function(x, arg) {
  h <- int64_halves(x)
  hi <- h$hi
  lo <- as.double(h$lo)
  lo[is.na(h$lo)] <- -2^31
  lo <- lo + (lo < 0) * 2^32
  missing <- is.na(hi) & lo == 0
  too_big <- (is.na(hi) & !missing) |
    (!is.na(hi) & (hi < -2^21 | hi > 2^21 | (hi == 2^21 & lo != 0)))
  if (any(too_big)) {
    abort(sprintf(paste("`%s` must hold 64-bit integers within +-2^53,",
                        "which doubles represent exactly; convert larger",
                        "periods to an index first."), arg))
  }
  hi * 2^32 + lo
}

# Several id columns: codes equal exactly when every column is equal.
composite_codes <- function(cols) {
  if (length(cols) == 1L) {
    return(group_key(cols[[1L]]))
  }
  codes <- NULL
  for (k in seq_along(cols)) {
    key <- group_key(cols[[k]])
    if (!is.integer(key)) {
      # One hash: codes by first appearance.
      key <- self_match(key)
    }
    codes <- if (is.null(codes)) key else combine_codes(codes, key)
  }
  codes
}

# Codes for the pairs (a, b) of two integer code vectors.
combine_codes <- function(a, b) {
  a <- dense_codes(a)
  b <- dense_codes(b)
  if (a$size * b$size <= .Machine$integer.max) {
    # Integer arithmetic: no temporary doubles.
    return(a$v * as.integer(b$size) + b$v)
  }
  # Both sizes are at most the number of rows, so the key is exact below
  # 2^53 (up to about 9e7 rows); beyond that, a complex number holds the
  # pair exactly, and match() compares both of its halves.
  key <- if (a$size * b$size <= 2^53) {
    as.double(a$v) * b$size + b$v
  } else {
    complex(real = a$v, imaginary = b$v)
  }
  self_match(key)
}

# Integer codes as 0-based integers below `size`, with NA as a value of its
# own; codes spread wider than the number of rows are renumbered first.
dense_codes <- function(x) {
  n <- length(x)
  has_na <- anyNA(x)
  if (!n || (has_na && all(is.na(x)))) {
    return(list(v = integer(n), size = 1))
  }
  lo <- min(x, na.rm = has_na)
  size <- as.double(max(x, na.rm = has_na)) - lo + 1
  if (size > n) {
    x <- self_match(x)
    has_na <- FALSE
    lo <- 1L
    # A double, like every size here, so that products of sizes of wide
    # columns never overflow the integer range.
    size <- as.double(n)
  }
  v <- if (lo == 0L) x else x - lo
  if (has_na) {
    v[is.na(v)] <- as.integer(size)
    size <- size + 1
  }
  list(v = v, size = size)
}
