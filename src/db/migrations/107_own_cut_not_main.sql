-- own_cut_not_main: a title has at most one main cut.
CREATE UNIQUE INDEX cuts_main ON cuts(title_id) WHERE main = 1;
