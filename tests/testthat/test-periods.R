# Calendar periods: consecutive calendar units differ by exactly 1.

test_that("dates map to months, quarters, years, weeks and days", {
  d <- as.Date(c("2023-12-31", "2024-01-01", "2024-02-28", "2024-02-29",
                 "2024-03-01", "2024-12-31", "2025-01-01", NA))
  expect_identical(period_index(d),
                   c(24287L, 24288L, 24289L, 24289L, 24290L, 24299L, 24300L,
                     NA))
  expect_identical(period_index(d, "quarter"),
                   c(8095L, 8096L, 8096L, 8096L, 8096L, 8099L, 8100L, NA))
  expect_identical(period_index(d, "year"),
                   c(2023L, 2024L, 2024L, 2024L, 2024L, 2024L, 2025L, NA))
  expect_identical(period_index(d, "day"), as.integer(d))
  # Weeks start on Monday: 2023-12-31 is a Sunday, 2024-01-01 a Monday.
  wk <- period_index(d, "week")
  expect_identical(diff(wk[1:2]), 1L)
  expect_identical(wk[[2]], (as.integer(d[[2]]) + 3L) %/% 7L)
  # Over four centuries of days, before 1970 too: the day index is the
  # Date's own number, and weeks step up exactly on Mondays.
  days <- seq(as.Date("1800-01-01"), as.Date("2200-12-31"), by = "day")
  expect_identical(period_index(days, "day"), as.integer(days))
  steps <- diff(period_index(days, "week"))
  expect_identical(steps, as.integer(format(days[-1], "%u") == "1"))
  expect_identical(period_index(as.Date(c(Inf, -Inf))), c(NA_integer_, NA))
})

test_that("date-times are read in their own time zone", {
  # 00:30 on 1 April in Sydney is still 31 March in UTC.
  x <- as.POSIXct(c("2024-03-31 23:59:59", "2024-04-01 00:30:00"),
                  tz = "Australia/Sydney")
  expect_identical(period_index(x), c(24290L, 24291L))
  expect_identical(period_index(as.POSIXct(format(x, tz = "UTC"), tz = "UTC")),
                   c(24290L, 24290L))
  expect_identical(period_index(x, "day"),
                   as.integer(as.Date(c("2024-03-31", "2024-04-01"))))
  expect_identical(period_index(as.POSIXlt(x)), period_index(x))
  # Hours and minutes on the clock of the time zone, as days are: 00:30 in
  # Sydney is hour 0 of its day there.
  day <- as.integer(as.Date("2024-04-01"))
  expect_identical(period_index(x, "hour"), 24L * c(day - 1L, day) + c(23L, 0L))
  expect_identical(period_index(x, "minute"),
                   60L * period_index(x, "hour") + c(59L, 30L))
  # Where summer time ends (2 am on 7 April 2024 there), 2:30 comes twice
  # and both are one hour.
  dst <- as.POSIXct("2024-04-07 01:30:00", tz = "Australia/Sydney") +
    3600 * 0:2
  expect_identical(diff(period_index(dst, "hour")), c(1L, 0L))
})

test_that("zoo's yearmon and yearqtr are taken by value", {
  skip_if_not_installed("zoo")
  m <- zoo::as.yearmon(c("2023-12", "2024-01", "2024-02", NA))
  expect_identical(period_index(m),
                   period_index(as.Date(c("2023-12-01", "2024-01-01",
                                          "2024-02-01", NA))))
  expect_identical(period_index(m, "year"), c(2023L, 2024L, 2024L, NA))
  q <- zoo::as.yearqtr(c("2023 Q4", "2024 Q1"))
  expect_identical(period_index(q, "quarter"), c(8095L, 8096L))
})

test_that("monthly dates give first differences through period_index()", {
  # A gap (April missing), a repeated month (two rows in June) and the
  # turn of the year.
  month <- as.Date(c("2024-02-29", "2024-03-31", "2024-05-01", "2024-06-01",
                     "2024-06-30", "2024-12-31", "2025-01-01"))
  x <- c(1, 2, 4, 8, 16, 32, 64)
  fd <- first_differences(x, g = rep(1L, 7), t = period_index(month),
                          cell_weight = rep(1, 7))
  expect_identical(fd$keep, c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE))
  expect_identical(fd$delta_D, c(NA, 1, NA, 4, NA, NA, 32))
  # On the dates themselves a period is a day: only 31 December and
  # 1 January follow each other.
  expect_identical(first_differences(x, rep(1L, 7), month, rep(1, 7))$keep,
                   c(rep(FALSE, 6), TRUE))
})

test_that("other input is refused with the call and what to pass", {
  dates_msg <- paste("`x` must be dates (Date, POSIXct, POSIXlt, or zoo's",
                     "yearmon or yearqtr), not %s.%s")
  cases <- list(
    list(quote(period_index("2024-01-01")),
         sprintf(dates_msg, "a character vector",
                 " Convert text with as.Date() first.")),
    list(quote(period_index(c(2024, 2025))),
         sprintf(dates_msg, "a double vector", paste(
           " Numbers are periods already: pass them to the grouped",
           "functions."))),
    list(quote(period_index(list())), sprintf(dates_msg, "a list", "")),
    list(quote(period_index(Sys.Date(), "decade")), paste(
      "`unit` must be one of \"month\", \"quarter\", \"year\", \"week\",",
      "\"day\", \"hour\", \"minute\".")),
    list(quote(period_index(Sys.Date(), "hour")), paste(
      "`unit` \"hour\" needs date-times (POSIXct or POSIXlt): `x` holds",
      "dates, whose finest unit is \"day\".")),
    list(quote(period_index()), paste(
      "`x` is missing: give dates (Date, POSIXct, POSIXlt, or zoo's yearmon",
      "or yearqtr)."))
  )
  if (requireNamespace("zoo", quietly = TRUE)) {
    cases[[length(cases) + 1L]] <- list(
      quote(period_index(zoo::as.yearqtr("2024 Q1"), "month")),
      "`unit` must be \"quarter\" or \"year\" for a yearqtr `x`, not \"month\".")
  }
  expect_user_errors(cases)
})

test_that("yearqtr defaults to quarters, and zoo's classes serve as periods", {
  skip_if_not_installed("zoo")
  q <- zoo::as.yearqtr(c("2023 Q4", "2024 Q1", "2024 Q3"))
  expect_identical(period_index(q), c(8095L, 8096L, 8098L))
  # A wrapper that forwards the whole default vector gets the default.
  wrap <- function(x, unit = c("month", "quarter", "year", "week", "day")) {
    period_index(x, unit)
  }
  expect_identical(wrap(q), period_index(q))
  expect_identical(wrap(as.Date("2024-02-10")), 24289L)
  m <- zoo::as.yearmon(c("2023-12", "2024-01", "2025-01"))
  x <- c(1, 4, 9)
  g <- rep(1L, 3)
  # Twelve months apart is twelve periods, not one year.
  expect_identical(panel_diff(x, g, m), c(NA, 3, NA))
  expect_identical(first_differences(x, g, m, rep(1, 3)),
                   first_differences(x, g, period_index(m), rep(1, 3)))
  expect_identical(panel_lag(x, g, q), c(NA, 1, NA))
  expect_identical(prepare_panel(g, m)$t, as.double(period_index(m)))
})

test_that("dates far from 1970 give exact periods, or NA with a warning", {
  far <- structure(c(2^31 - 1, -1e9, -719468), class = "Date")
  expect_identical(period_index(far, "day"), c(2147483647L, -1000000000L,
                                               -719468L))
  expect_identical(period_index(far, "year"), c(5881580L, -2735938L, 0L))
  # Day -719468 is 1 March of the year 0.
  expect_identical(period_index(far[3], "month"), 2L)
  cnd <- catch_condition(period_index(structure(1e12, class = "Date"),
                                      "year"))
  expect_s3_class(cnd, "corvalen_warning")
  expect_identical(conditionMessage(cnd), paste(
    "1 period beyond the integer range (+-2,147,483,647) is NA: the dates",
    "lie too far from 1970 for this unit."))
  expect_identical(suppressWarnings(period_index(
    structure(c(1e12, 0), class = "Date"), "year")), c(NA, 1970L))
})

test_that("dates that never step by one unit warn once, with the call", {
  months <- as.Date(c("2024-01-01", "2024-02-01", "2024-03-01"))
  hours <- as.POSIXct("2024-01-01", tz = "UTC") + 3600 * 0:2
  days <- as.Date("2024-01-01") + c(0, 1, 3)
  x <- c(1, 2, 4)
  g <- c(1L, 1L, 1L)
  w <- c(1, 1, 1)
  warns <- function(call) {
    cnd <- catch_condition(eval(call))
    if (is.null(cnd)) {
      return(NULL)
    }
    expect_identical(class(cnd), c("corvalen_warning", "warning", "condition"))
    expect_identical(conditionCall(cnd), call)
    conditionMessage(cnd)
  }
  msg <- paste("No period follows another by one %s in any group: `t` holds",
               "%s, and one period is one %s. The periods lie about %s",
               "apart: pass `period_index(t, \"%s\")` as `t` (units: %s).")
  date_units <- '"month", "quarter", "year", "week", "day"'
  time_units <- paste0(date_units, ', "hour", "minute"')
  day_msg <- sprintf(msg, "day", "dates", "day", "a month", "month",
                     date_units)
  for (t in list(months, rev(months))) {
    expect_identical(warns(quote(first_differences(x, g, t, w))), day_msg)
    expect_identical(warns(quote(forward_weight_transform(x, g, t, w))),
                     day_msg)
    expect_identical(warns(quote(panel_lag(x, g, t))), day_msg)
    expect_identical(warns(quote(prepare_panel(g, t))), day_msg)
  }
  expect_identical(warns(quote(panel_diff(x, g, hours))),
                   sprintf(msg, "second", "date-times", "second", "an hour",
                           "hour", time_units))
  # The unit that fits the typical step, and none where none does.
  steps <- list(week = as.Date("2024-01-01") + c(0, 7, 14),
                year = as.Date(c("2023-06-30", "2024-06-30", "2025-06-30")),
                quarter = as.Date(c("2024-01-01", "2024-04-01", "2024-07-01")))
  for (unit in names(steps)) {
    expect_match(warns(bquote(panel_lag(x, g, .(steps[[unit]])))),
                 sprintf("about a %s apart: pass `period_index(t, \"%s\")`",
                         unit, unit), fixed = TRUE)
  }
  odd <- as.Date("2024-01-01") + c(0, 3, 6)
  expect_match(warns(quote(panel_lag(x, g, odd))),
               paste("one day. Pass `period_index(t, unit)` as `t`, with the",
                     "unit of the data"), fixed = TRUE)
  # Silent where some row steps by one, where no group has two periods, and
  # for plain numbers.
  silent <- list(quote(first_differences(x, g, days, w)),
                 quote(first_differences(x, 1:3, months, w)),
                 quote(panel_lag(x, g, c(2001L, 2003L, 2005L))),
                 quote(rev_cumsum_by_group(x, g, months)))
  for (call in silent) {
    expect_null(warns(call))
  }
})
