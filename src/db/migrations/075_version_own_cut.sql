-- version_own_cut: a cut's versions.
CREATE INDEX versions_cut ON versions(cut_id);
