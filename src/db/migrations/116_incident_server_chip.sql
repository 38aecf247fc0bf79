-- incident_server_chip: the details of stored incidents speak of the server's video chip and
-- of its conversion on the fly (a table made by this schema holds no older wording yet).
UPDATE playback_incidents
SET detail = substr(detail, 1, length(detail) - length(': the video chip does not decode it')) ||
             ': the server''s video chip does not decode it'
WHERE detail LIKE '%: the video chip does not decode it';
UPDATE playback_incidents
SET detail = substr(detail, 1, length(detail) - length(': decoding on the video chip is off')) ||
             ': decoding on the server''s video chip is off'
WHERE detail LIKE '%: decoding on the video chip is off';
UPDATE playback_incidents
SET detail = substr(detail, 1, length(detail) - length(': no conversion on the fly')) ||
             ': the server cannot convert it on the fly'
WHERE detail LIKE '%: no conversion on the fly';
