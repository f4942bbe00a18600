# The four kernels on the example panel that ships with the package.
library(Corvalen)

panel <- example_panel
str(panel)

# Weighted mean of y over the rows where neither y nor w is missing.
weighted_mean(panel$y, panel$w)

# Sum of y from each year to the last year of its unit.
panel$y_to_end <- rev_cumsum_by_group(panel$y, panel$unit, panel$period)

# Weight minus next year's weight scaled by the ratio of cell sizes.
panel$w_tilde <- forward_weight_transform(panel$w, panel$unit, panel$period,
                                          panel$n)

# Differences of y against the previous year within each unit.
fd <- first_differences(panel$y, panel$unit, panel$period, panel$n)
panel <- cbind(panel, fd)

print(head(panel[c("unit", "period", "y", "y_to_end", "w", "w_tilde",
                   "delta_D", "keep")], 12), digits = 4)
cat("\nRows with a first difference:", sum(panel$keep), "of", nrow(panel), "\n")
print(table(sign = panel$s_gt, keep = panel$keep))

# Rows may come in any order: they are sorted by group and period for the
# computation, and the results come back in the input order.
toy <- data.frame(id = c("b", "a", "b", "a", "a"), year = c(2, 3, 1, 1, 2),
                  y = c(20, 5, 10, 1, 3), n = 1)
cbind(toy, with(toy, first_differences(y, id, year, n)))

# Several computations on one panel: code the ids and order the rows once.
p <- prepare_panel(toy$id, toy$year)
p
rev_cumsum_by_group(toy$y, p)
first_differences(toy$y, p, cell_weight = toy$n)
