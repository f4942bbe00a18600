#' Calendar periods as consecutive integers
#'
#' Turns dates into integer periods in which consecutive calendar months,
#' quarters, years, weeks, days, hours or minutes differ by exactly 1, as
#' the period rule of
#' [forward_weight_transform()] and [first_differences()] asks. Two dates in
#' the same unit get the same period.
#'
#' @param x Dates: a `Date`, a `POSIXct` (read in its own time zone, the
#'   `tzone` attribute, or the session's when it has none), a `POSIXlt`, or
#'   zoo's `yearmon` or `yearqtr`.
#' @param unit The calendar unit: `"month"` (the default), `"quarter"`,
#'   `"year"`, `"week"` (weeks start on Monday) or `"day"`, and for
#'   date-times also `"hour"` and `"minute"`. A `yearmon` takes months,
#'   quarters and years; a `yearqtr` quarters (its default) and years.
#'
#' @section Periods:
#' Months are `12 * year + month - 1` (January 2024 is 24288), quarters
#' `4 * year + quarter - 1`, years the year itself, days the days since
#' 1970-01-01 (as `as.numeric()` of a `Date` gives them), and weeks the
#' Mondays since Monday 1969-12-29, hours `24 * day + hour` and minutes
#' `60 * hour + minute`. The same date gives the same period whatever its
#' class. Date-times are read on the clock of their time zone, like days:
#' where summer time ends, an hour of the clock comes twice and its two
#' real hours share one period; where it starts, one period is skipped.
#'
#' @section Missing values:
#' A missing date (`NA`) gives `NA`, and so does an infinite one. Periods
#' are exact for every date that R holds; a period beyond the integer range
#' (months past the year 178,956,970, or days past 2^31 - 1) is `NA`, with a
#' warning of class `corvalen_warning`.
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
                                     "day", "hour", "minute")) {
  if (missing(x)) {
    abort_missing("x", paste("give dates (Date, POSIXct, POSIXlt, or zoo's",
                             "yearmon or yearqtr)."))
  }
  units <- c("month", "quarter", "year", "week", "day", "hour", "minute")
  # As match.arg() does, the whole default vector (forwarded by a wrapper
  # with the same default, or with the default of versions before hours and
  # minutes) picks the default; a yearqtr has no months, so its default is
  # the quarter.
  if (missing(unit) || identical(unit, units) ||
      identical(unit, units[1:5])) {
    unit <- if (inherits(x, "yearqtr")) "quarter" else "month"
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
  if (unit %in% c("hour", "minute") && !inherits(x, c("POSIXct", "POSIXlt"))) {
    abort(sprintf(paste("`unit` \"%s\" needs date-times (POSIXct or",
                        "POSIXlt): `x` holds dates, whose finest unit is",
                        "\"day\"."), unit))
  }
  if (inherits(x, "Date")) {
    # Days are counted in exact double arithmetic: R's conversion of a Date
    # to calendar fields holds the days in a 32-bit integer.
    days <- floor(as.vector(unclass(x)))
    days[!is.finite(days)] <- NA
    ymd <- civil_from_days(days)
    year <- ymd$year
    month <- ymd$month - 1
  } else {
    # Calendar fields in the time zone of the dates themselves: a POSIXct
    # is read in its tzone attribute.
    lt <- if (inherits(x, "POSIXlt")) {
      as.POSIXlt(as.POSIXct(x), tz = attr(x, "tzone")[1L] %||% "")
    } else {
      as.POSIXlt(x)
    }
    year <- lt$year + 1900
    month <- lt$mon
    days <- civil_days(year, month + 1, lt$mday)
    hours <- 24 * days + lt$hour
  }
  period <- switch(unit,
    month = 12 * year + month,
    quarter = 4 * year + month %/% 3,
    year = year,
    day = days,
    week = (days + 3) %/% 7,
    hour = hours,
    minute = 60 * hours + lt$min)
  as_periods(period)
}

# Periods as integers: infinite dates give NA, and so, with a warning, do
# periods beyond the integer range.
as_periods <- function(period) {
  period[!is.finite(period)] <- NA
  wide <- !is.na(period) & abs(period) > .Machine$integer.max
  if (any(wide)) {
    warn(sprintf(paste("%s beyond the integer range (+-2,147,483,647) %s",
                       "NA: the dates lie too far from 1970 for this unit."),
                 count_of(sum(wide), "period"),
                 if (sum(wide) == 1) "is" else "are"))
    period[wide] <- NA
  }
  as.integer(period)
}

# Year, month (1-12) and day of the days since 1970-01-01 in the proleptic
# Gregorian calendar, the inverse of civil_days(), exact in double
# arithmetic for any whole number of days below 2^53.
civil_from_days <- function(days) {
  z <- days + 719468
  era <- z %/% 146097
  doe <- z - era * 146097
  yoe <- (doe - doe %/% 1460 + doe %/% 36524 - doe %/% 146096) %/% 365
  doy <- doe - (365 * yoe + yoe %/% 4 - yoe %/% 100)
  mp <- (5 * doy + 2) %/% 153
  month <- mp + 3 - 12 * (mp >= 10)
  list(year = yoe + era * 400 + (month <= 2), month = month,
       day = doy - (153 * mp + 2) %/% 5 + 1)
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
  as_periods(period)
}

# Dates and date-times passed as periods count days or seconds, so monthly
# dates or hourly times never follow each other by one period and every row
# silently lacks a neighbour. Warns when no row of the ordered layout
# follows the row before it in its group by exactly one unit while some
# group has two distinct periods.
check_calendar_steps <- function(t, code, periods) {
  if (!inherits(t, c("Date", "POSIXct"))) {
    return(invisible())
  }
  code <- whole_layout(code)
  periods <- whole_layout(periods)
  n <- length(periods)
  if (n < 2L) {
    return(invisible())
  }
  a <- code[-n]
  b <- code[-1L]
  same <- (a == b) %in% TRUE | (is.na(a) & is.na(b))
  step <- periods[-1L] - periods[-n]
  if (any(same & step == 1, na.rm = TRUE) ||
      !any(same & step != 0, na.rm = TRUE)) {
    return(invisible())
  }
  date <- inherits(t, "Date")
  unit <- if (date) "day" else "second"
  # The middle of the sorted steps forward within groups: a typical step.
  forward <- sort(step[same & step > 0])
  fits <- fitting_unit(forward[(length(forward) + 1L) %/% 2L],
                       if (date) 86400 else 1)
  advice <- if (is.null(fits)) {
    sprintf(paste("Pass `period_index(t, unit)` as `t`, with the unit of",
                  "the data (%s)."), unit_list(date))
  } else {
    sprintf(paste("The periods lie about %s %s apart: pass",
                  "`period_index(t, \"%s\")` as `t` (units: %s)."),
            if (fits == "hour") "an" else "a", fits, fits, unit_list(date))
  }
  warn(sprintf(paste("No period follows another by one %s in any group:",
                     "`t` holds %s, and one period is one %s. %s"),
               unit, if (date) "dates" else "date-times", unit, advice))
}

# The calendar unit whose length a typical step between periods has, given
# in seconds from the step in the periods' own unit; NULL when none fits.
fitting_unit <- function(step, seconds) {
  if (!length(step)) {
    return(NULL)
  }
  len <- step * seconds
  day <- 86400
  # Days and longer units may be an hour off, across a change of summer
  # time.
  units <- list(minute = c(60, 60), hour = c(3600, 3600),
                day = c(day - 3600, day + 3600),
                week = c(7 * day - 3600, 7 * day + 3600),
                month = c(28 * day - 3600, 31 * day + 3600),
                quarter = c(89 * day - 3600, 92 * day + 3600),
                year = c(365 * day - 3600, 366 * day + 3600))
  for (u in names(units)) {
    if (len >= units[[u]][[1L]] && len <= units[[u]][[2L]]) {
      return(u)
    }
  }
  NULL
}

unit_list <- function(date) {
  units <- c("month", "quarter", "year", "week", "day",
             if (!date) c("hour", "minute"))
  paste0("\"", units, "\"", collapse = ", ")
}
