SELECT E'a'
'\';'; SELECT 2; --'
GO
SET standard_conforming_strings = off; SELECT 'C:\new\table' -- c
'x', $t$ ; $t$, U&'\0041'
/* ; */'y'
GO
