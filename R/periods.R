#' Calendar periods as consecutive integers
#'
#' Turns dates into integer periods in which consecutive calendar months,
#' quarters, years, weeks or days differ by exactly 1, as the period rule of
#' [forward_weight_transform()] and [first_differences()] asks. Two dates in
#' the same unit get the same period.
#'
#' @param x Dates: a `Date`, a `POSIXct` (read in its own time zone, the
#'   `tzone` attribute, or the session's when it has none), a `POSIXlt`, or
#'   zoo's `yearmon` or `yearqtr`.
#' @param unit The calendar unit: `"month"` (the default), `"quarter"`,
#'   `"year"`, `"week"` (weeks start on Monday) or `"day"`. A `yearmon`
#'   takes months, quarters and years; a `yearqtr` quarters and years.
#'
#' @section Periods:
#' Months are `12 * year + month - 1` (January 2024 is 24288), quarters
#' `4 * year + quarter - 1`, years the year itself, days the days since
#' 1970-01-01 (as `as.numeric()` of a `Date` gives them), and weeks the
#' Mondays since Monday 1969-12-29. The same date gives the same period
#' whatever its class.
#'
#' @section Missing values:
#' A missing date (`NA`) gives `NA`, and so does an infinite one.
#'
#' @return An integer vector of the length of `x`.
#' @export
#' @examples
#' d <- as.Date(c("2024-01-31", "2024-02-29", "2024-03-01", "2024-12-31",
#'                "2025-01-01"))
#' period_index(d)
#' period_index(d, "quarter")
#' period_index(d, "week")
#' # Monthly data held as dates: consecutive months are consecutive periods.
#' first_differences(c(1, 3, 6), g = c(1, 1, 1),
#'                   t = period_index(as.Date(c("2024-01-01", "2024-02-01",
#'                                              "2024-03-01"))),
#'                   cell_weight = c(1, 1, 1))$keep
period_index <- function(x, unit = c("month", "quarter", "year", "week",
                                     "day")) {
  if (missing(x)) {
    abort_missing("x", paste("give dates (Date, POSIXct, POSIXlt, or zoo's",
                             "yearmon or yearqtr)."))
  }
  units <- c("month", "quarter", "year", "week", "day")
  if (missing(unit)) {
    unit <- "month"
  } else if (!is.character(unit) || length(unit) != 1L || is.na(unit) ||
             !unit %in% units) {
    abort(sprintf("`unit` must be one of %s.",
                  paste0("\"", units, "\"", collapse = ", ")))
  }
  if (inherits(x, c("yearmon", "yearqtr"))) {
    return(zoo_periods(x, unit))
  }
  if (!inherits(x, c("Date", "POSIXct", "POSIXlt"))) {
    hint <- if (is.character(x) || is.factor(x)) {
      " Convert text with as.Date() first."
    } else if (is.numeric(x) && !is.object(x)) {
      " Numbers are periods already: pass them to the grouped functions."
    } else {
      ""
    }
    abort(sprintf(paste0("`x` must be dates (Date, POSIXct, POSIXlt, or ",
                         "zoo's yearmon or yearqtr), not %s.%s"),
                  describe(x), hint))
  }
  # Calendar fields in the time zone of the dates themselves: a Date is a
  # day in UTC, a POSIXct is read in its tzone attribute.
  lt <- if (inherits(x, "POSIXlt")) {
    as.POSIXlt(as.POSIXct(x), tz = attr(x, "tzone")[1L] %||% "")
  } else {
    as.POSIXlt(x)
  }
  year <- lt$year + 1900
  month <- lt$mon
  period <- switch(unit,
    month = 12 * year + month,
    quarter = 4 * year + month %/% 3,
    year = year,
    day = civil_days(year, month + 1, lt$mday),
    week = (civil_days(year, month + 1, lt$mday) + 3) %/% 7)
  period[!is.finite(period)] <- NA
  as.integer(period)
}

# Days since 1970-01-01 of a date in the proleptic Gregorian calendar, from
# its year, month (1-12) and day, in exact integer arithmetic on doubles:
# years are counted from March, so that the leap day ends a year.
civil_days <- function(year, month, day) {
  y <- year - (month <= 2)
  era <- y %/% 400
  yoe <- y - era * 400
  mp <- (month + 9) %% 12
  doy <- (153 * mp + 2) %/% 5 + day - 1
  doe <- yoe * 365 + yoe %/% 4 - yoe %/% 100 + doy
  era * 146097 + doe - 719468
}

# zoo's yearmon (year + (month - 1) / 12) and yearqtr (year +
# (quarter - 1) / 4), read by value; rounding recovers the whole months or
# quarters that the fractions stand for.
zoo_periods <- function(x, unit) {
  v <- as.vector(unclass(x))
  if (inherits(x, "yearmon")) {
    if (!unit %in% c("month", "quarter", "year")) {
      abort(sprintf(paste("`unit` must be \"month\", \"quarter\" or",
                          "\"year\" for a yearmon `x`, not \"%s\"."), unit))
    }
    m <- round(12 * v)
    period <- switch(unit, month = m, quarter = m %/% 3, year = m %/% 12)
  } else {
    if (!unit %in% c("quarter", "year")) {
      abort(sprintf(paste("`unit` must be \"quarter\" or \"year\" for a",
                          "yearqtr `x`, not \"%s\"."), unit))
    }
    q <- round(4 * v)
    period <- switch(unit, quarter = q, year = q %/% 4)
  }
  period[!is.finite(period)] <- NA
  as.integer(period)
}
