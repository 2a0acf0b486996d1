A
GO
B
GO
