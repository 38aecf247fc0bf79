-- no_series_links: the links of 106 go; series are tied to each other through their collections.
DROP TABLE series_links;
