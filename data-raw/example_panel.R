# Builds data/example_panel.rda, the small panel used in the examples, the
# demo and the README. Run from the repository root:
#   Rscript data-raw/example_panel.R

set.seed(20261216)

n_units <- 40L
units <- sprintf("u%02d", seq_len(n_units))

rows <- lapply(seq_len(n_units), function(i) {
  periods <- 2001:2010
  # Most units miss a year or two somewhere: gaps in the periods.
  drop <- sample(periods[-1], sample(0:2, 1, prob = c(0.4, 0.4, 0.2)))
  periods <- setdiff(periods, drop)
  # A few units start late.
  periods <- periods[periods >= 2001 + sample(0:2, 1, prob = c(0.7, 0.2, 0.1))]
  data.frame(unit = units[[i]], period = as.numeric(periods))
})
panel <- do.call(rbind, rows)

# Repeated periods: a few rows observed twice in the same year.
dup <- sample(nrow(panel), 4)
panel <- rbind(panel, panel[dup, ])

m <- nrow(panel)
unit_effect <- stats::rnorm(n_units, sd = 2)[match(panel$unit, units)]
panel$y <- round(10 + unit_effect + 0.3 * (panel$period - 2000) +
                   stats::rnorm(m), 2)
panel$w <- round(stats::runif(m, 0.5, 2), 3)
panel$n <- as.numeric(sample(5:200, m, replace = TRUE))

# Missing values in every column.
panel$y[sample(m, 8)] <- NA
panel$w[sample(m, 4)] <- NA
panel$n[sample(m, 3)] <- NA
panel$period[sample(m, 2)] <- NA
panel$unit[sample(m, 2)] <- NA

panel$unit <- factor(panel$unit, levels = units)
panel <- panel[order(panel$unit, panel$period, na.last = TRUE), ]
rownames(panel) <- NULL

example_panel <- panel
save(example_panel, file = "data/example_panel.rda", compress = "xz",
     version = 2)
